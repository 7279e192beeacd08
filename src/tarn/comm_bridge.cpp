#include "tarn/comm_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "feyda/log_core/log_level.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/utils_log_hook.h"

namespace Tarn {
namespace {

using std::chrono::milliseconds;

// The FIFOs are the command channel of a root installer: only their owner may open them.
constexpr mode_t kPipeMode = 0600;
constexpr int kWriteRounds = 3000;
constexpr int kWriteRoundMs = 10;
constexpr int kOpenAttemptMs = 500;
constexpr int kHeaderPollMs = 5;
constexpr int kPayloadWaitMs = 1;  // poll() counts in milliseconds
// Empty reads tolerated before the first packet (about five seconds of header polls); after a
// packet the count starts here, so one empty read ends the connection.
constexpr int kClosedReadLimit = 1000;

// All queues of the process share this lock.
std::mutex& QueueLock() {
  static std::mutex lock;  // "edt.CB.messageQueue"
  return lock;
}

// The bridge has no logger of its own: its diagnostics go to the utility framework's hook.
#define BridgeLog(level, ...) feyda::UtilsLog(level, "CommBridge", __VA_ARGS__)

// Waits up to `timeoutMs` for `fd` to become ready for `events`: a bounded pause that ends as
// soon as the peer has made progress.
void WaitForFd(int fd, short events, int timeoutMs) {
  struct pollfd p = {fd, events, 0};
  if (poll(&p, 1, timeoutMs) < 0) std::this_thread::sleep_for(milliseconds(timeoutMs));
}

// True when a pipe file is this process's own and closed to everyone else. /tmp is open to all
// users and the pipe name shows on TarnSetup's command line before the pipes exist, so another
// user could plant the files first, with access for themselves, and then forge answers or inject
// install requests; such files are refused like linked ones.
bool IsPrivatePipe(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Makes sure a FIFO exists at `path` without following a link planted there.
// Returns 0, -4 (link, several hard links, or a file of another user or open to others) or -6
// (could not create).
int PreparePipe(const std::string& path, bool isWrite) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int accessCode = access(path.c_str(), F_OK);
    mode_t old = umask(0);
    int rc = mkfifo(path.c_str(), kPipeMode);
    int err = errno;
    umask(old);
    if (rc == 0) return 0;
    if (err != EEXIST) {
      if (isWrite)
        BridgeLog(feyda::ERROR,
                  "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i",
                  accessCode, rc, err);
      else
        BridgeLog(feyda::ERROR,
                  "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
                  accessCode, rc, err);
      return -6;
    }
  } else if (feyda::CheckPathLinks(path, false, true) != 0 || !IsPrivatePipe(st)) {
    return -4;
  }
  BridgeLog(feyda::INFO, isWrite ? "Write pipe already exists." : "Read pipe already exists.");
  return 0;
}

bool IsPrivateDescriptor(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && IsPrivatePipe(st);
}

}  // namespace

bool DecodePacketHeader(const char* bytes, size_t count, PacketHeader& out) {
  if (count < kPacketHeaderSize) return false;
  PacketHeader header;
  memcpy(&header.type, bytes, 4);
  memcpy(&header.id, bytes + 4, 4);
  memcpy(&header.length, bytes + 8, 4);
  if (header.length < 1 || header.length >= kMaxPayload) return false;
  out = header;
  return true;
}

bool EncodePacketHeader(const Packet& packet, char* out) {
  const size_t payload = packet.text.size() + 1;
  if (payload >= static_cast<size_t>(kMaxPayload)) return false;
  const int32_t length = static_cast<int32_t>(payload);
  memcpy(out, &packet.type, 4);
  memcpy(out + 4, &packet.id, 4);
  memcpy(out + 8, &length, 4);
  return true;
}

Packet PacketFromPayload(const PacketHeader& header, const char* payload, size_t count) {
  Packet packet;
  packet.type = header.type;
  packet.id = header.id;
  packet.text.assign(payload, strnlen(payload, count));
  packet.length = static_cast<int32_t>(packet.text.size() + 1);
  return packet;
}

CommBridge::CommBridge() {
  std::string uuid;
  feyda::CreateUUIDString(uuid);
  lockName_ = "edt.CB.PipeDataTransfer" + uuid;
}

CommBridge::~CommBridge() {
  closeBridge();
  if (receiveThread_.joinable()) receiveThread_.detach();
  std::lock_guard<std::mutex> lock(QueueLock());
  queue_.clear();
}

int CommBridge::initCommBridge(const std::string& pipeName, int mode, bool retryOpen, int timeoutMs,
                               PacketCallback onPacket, void* userData) {
  BridgeLog(feyda::TRACE, "Inside initCommBridge, creating pipe %s", pipeName.c_str());
  std::lock_guard<std::mutex> lock(bridgeLock_);
  if (onPacket != nullptr) {
    userData_.store(userData);
    onPacket_.store(onPacket);
  }
  if (open_) {
    BridgeLog(feyda::INFO, "Pipe already initialized.");
    return 5;
  }
  if (pipeName.empty()) {
    BridgeLog(feyda::WARN, "Pipe name is empty.");
    return 249;
  }
  if (mode < 1 || mode > 4) {
    BridgeLog(feyda::WARN, "Pipe context is invalid with value %i", mode);
    return 249;
  }

  pathBase_ = "/tmp/" + pipeName;
  const bool readsIn = mode <= 2;
  const std::string readPath = pathBase_ + (readsIn ? "_IN" : "_OUT");
  const std::string writePath = pathBase_ + (readsIn ? "_OUT" : "_IN");
  int rc = PreparePipe(writePath, true);
  if (rc != 0) return rc;
  rc = PreparePipe(readPath, false);
  if (rc != 0) return rc;

  feyda::FileDescriptor readFd(
      ::open(readPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  BridgeLog(feyda::TRACE, "Opening read pipe returned status %i", readFd.get());
  if (!readFd.valid()) {
    BridgeLog(feyda::ERROR, "Opening read pipe failed with return code %i, errno = %i",
              readFd.get(), errno);
    return -6;
  }
  // What was opened is checked again: a file planted between the check and the creation (mkfifo
  // then reports EEXIST) must not be used either.
  if (!IsPrivateDescriptor(readFd.get())) return -4;

  // The write end opens only once the peer has its read end open (ENXIO until then).
  const int tries = retryOpen ? timeoutMs / kOpenAttemptMs : 1;
  feyda::FileDescriptor writeFd;
  for (int attempt = 0; attempt < tries; ++attempt) {
    writeFd.Reset(::open(writePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int err = errno;
    if (!writeFd.valid() && err != ENXIO) {
      BridgeLog(feyda::ERROR, "Opening write pipe failed with errno %i", err);
      return -6;
    }
    std::this_thread::sleep_for(milliseconds(kOpenAttemptMs));
    if (writeFd.valid()) break;
  }
  BridgeLog(feyda::TRACE, "Opening write pipe returned status %i", writeFd.get());
  if (!writeFd.valid()) {
    BridgeLog(feyda::ERROR, "Opening write pipe failed. Errno couldn't be determined.");
    return 4;
  }
  if (!IsPrivateDescriptor(writeFd.get())) return -4;

  // A receiving thread of an earlier connection has ended (the bridge was closed); reap it.
  if (receiveThread_.joinable()) receiveThread_.join();
  {
    std::lock_guard<std::mutex> fdLock(fdLock_);
    readFd_ = std::move(readFd);
    writeFd_ = std::move(writeFd);
    receiverActive_ = true;
  }
  open_ = true;
  {
    std::lock_guard<std::mutex> queueLock(QueueLock());
    queue_.clear();
  }
  // Writing to a pipe whose reader has gone must give EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  running_ = true;
  try {
    receiveThread_ = std::thread(&CommBridge::receiveLoop, this);
  } catch (const std::system_error& e) {
    BridgeLog(feyda::ERROR, "Creating new thread for read pipe failed with status %i.",
              e.code().value());
    running_ = false;
    {
      std::lock_guard<std::mutex> fdLock(fdLock_);
      receiverActive_ = false;
    }
    closeBridge();
    return -6;
  }
  // The read descriptor stays non-blocking: the receiving thread polls it and must notice a
  // close request within one poll even when the peer keeps its end open and silent.
  return 0;
}

void CommBridge::receiveLoop() {
  receiverTid_.store(std::this_thread::get_id());
  int fd;
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    fd = readFd_.get();
  }
  auto active = [this] { return running_.load() && open_.load(); };
  // Ends the connection from this side: closes both ends, then tells the user.
  auto fail = [this](const char* notice) {
    closePipesOnReceiver();
    enqueueNotice(notice);
  };

  int closedReads = 0;
  while (active()) {
    std::this_thread::sleep_for(milliseconds(kHeaderPollMs));
    if (!active()) break;
    char header[kPacketHeaderSize];
    ssize_t n = ::read(fd, header, sizeof header);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      BridgeLog(feyda::WARN, "Error in reading packet info from the pipe %i, errno = %i", fd,
                errno);
      fail(kNoticeReadError);
      return;
    }
    if (n == 0 && closedReads < kClosedReadLimit) {
      ++closedReads;
      continue;
    }
    // A short header, or a length no packet can have, ends the connection before anything is
    // sized from it.
    PacketHeader frame;
    if (!DecodePacketHeader(header, static_cast<size_t>(n), frame)) {
      BridgeLog(feyda::INFO, "Pipe %i is closed on other end or is invalid", fd);
      fail(kNoticePipeClosed);
      return;
    }
    closedReads = kClosedReadLimit;

    std::vector<char> buffer(static_cast<size_t>(frame.length));
    size_t got = 0;
    while (got < buffer.size()) {
      if (!active()) {
        closePipesOnReceiver();
        return;
      }
      ssize_t r = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
        if (got < buffer.size()) WaitForFd(fd, POLLIN, kPayloadWaitMs);
      } else if (r == 0) {
        BridgeLog(feyda::INFO, "Pipe %i is closed on other end or is invalid", fd);
        fail(kNoticePipeClosed);
        return;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        WaitForFd(fd, POLLIN, kPayloadWaitMs);
      } else {
        BridgeLog(feyda::WARN, "Error in reading packet buffer from the pipe %i, errno = %i", fd,
                  errno);
        fail(kNoticeReadError);
        return;
      }
    }
    enqueue(PacketFromPayload(frame, buffer.data(), buffer.size()));
  }
  closePipesOnReceiver();
}

void CommBridge::enqueue(Packet packet) {
  {
    std::lock_guard<std::mutex> lock(QueueLock());
    queue_.push_back(std::move(packet));
  }
  PacketCallback callback = onPacket_.load();
  if (callback != nullptr) callback(userData_.load());
}

void CommBridge::enqueueNotice(const char* text) {
  Packet notice;
  notice.type = kPacketTypeStatus;
  notice.id = 0xFFFF;
  notice.text = text;
  notice.length = static_cast<int32_t>(notice.text.size() + 1);
  enqueue(std::move(notice));
}

int CommBridge::takePacket(Packet& outPacket) {
  std::lock_guard<std::mutex> lock(QueueLock());
  if (!queue_.empty()) {
    outPacket = std::move(queue_.front());
    queue_.pop_front();
    return 0;
  }
  if (!open_) return -4;
  outPacket = Packet();
  return 1;
}

int CommBridge::writeAll(int fd, const char* bytes, size_t count) {
  size_t done = 0;
  for (int round = 0; round < kWriteRounds; ++round) {
    ssize_t w = ::write(fd, bytes + done, count - done);
    if (w == 0) {
      BridgeLog(feyda::WARN, "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      BridgeLog(feyda::WARN, "Aborting write on pipe %i , errno: %i", fd, errno);
      return -1;
    }
    if (w > 0) {
      done += static_cast<size_t>(w);
      if (done == count) return 0;
    }
    // The pipe is full: wait for the reader, at most one retry period.
    WaitForFd(fd, POLLOUT, kWriteRoundMs);
  }
  BridgeLog(feyda::WARN, "Aborting write on pipe %i , max tries exceeded", fd);
  return 3;
}

int CommBridge::writePacket(const Packet& packet) {
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(bridgeLock_);
    std::lock_guard<std::mutex> fdLock(fdLock_);
    if (!open_) {
      BridgeLog(feyda::WARN, "Pipe %i not initialized, aborting write.", writeFd_.get());
      return -4;
    }
    const size_t payload = packet.text.size() + 1;
    if (payload >= static_cast<size_t>(kMaxPayload)) {
      BridgeLog(feyda::WARN, "Data size %i is larger than max buffer size, aborting write.",
                static_cast<int>(payload));
      return 2;
    }
    if (!writeFd_.valid()) {
      BridgeLog(feyda::WARN, "Out pipe handle is invalid, aborting write.");
      return -1;
    }
    char header[kPacketHeaderSize];
    EncodePacketHeader(packet, header);
    int rc = writeAll(writeFd_.get(), header, sizeof header);
    if (rc == 3) {
      BridgeLog(feyda::WARN, "Writing info packet to pipe failed with error code %i", rc);
      return 3;
    }
    if (rc != 0) {
      BridgeLog(feyda::WARN, "Writing info packet to pipe failed with error code %i", rc);
      result = -1;
    } else {
      // c_str() holds the text followed by its NUL.
      rc = writeAll(writeFd_.get(), packet.text.c_str(), payload);
      if (rc != 0) {
        BridgeLog(feyda::WARN, "Writing data packet to pipe failed with error code %i", rc);
        result = -1;
      }
    }
    if (result != 0) closePipesLocked(false);
  }
  // Outside the locks: the callback may itself write.
  if (result != 0) enqueueNotice(kNoticeWriteError);
  return result;
}

void CommBridge::closePipesLocked(bool onReceiver) {
  if (writeFd_.valid()) {
    BridgeLog(feyda::TRACE, "Closing outPipe %i", writeFd_.get());
    writeFd_.Reset();
  }
  // While the receiving thread runs it owns the read end and closes it as it ends.
  if (readFd_.valid() && (onReceiver || !receiverActive_)) {
    BridgeLog(feyda::TRACE, "Closing inPipe %i", readFd_.get());
    readFd_.Reset();
  }
  if (onReceiver) receiverActive_ = false;
  open_ = false;
}

void CommBridge::closePipes() {
  std::lock_guard<std::mutex> lock(fdLock_);
  closePipesLocked(std::this_thread::get_id() == receiverTid_.load());
}

void CommBridge::closePipesOnReceiver() {
  std::lock_guard<std::mutex> lock(fdLock_);
  closePipesLocked(true);
}

int CommBridge::closeBridge() {
  BridgeLog(feyda::TRACE, "Inside closeBridge");
  running_ = false;
  closePipes();
  BridgeLog(feyda::TRACE, "All pipes closed properly");
  if (receiveThread_.joinable()) {
    try {
      receiveThread_.join();
    } catch (const std::system_error& e) {
      BridgeLog(feyda::WARN, "pthread_join failed with return code %i", e.code().value());
      return 253;
    }
  }
  return 0;
}

void CommBridge::removePipes(const std::string& pathBase) {
  if (pathBase.empty()) return;  // never names files relative to the working folder
  struct stat st;
  const std::string in = pathBase + "_IN";
  if (lstat(in.c_str(), &st) == 0 && unlink(in.c_str()) != 0)
    BridgeLog(feyda::WARN, "Removing of read pipe failed with error code %i", errno);
  const std::string out = pathBase + "_OUT";
  if (lstat(out.c_str(), &st) == 0 && unlink(out.c_str()) != 0)
    BridgeLog(feyda::WARN, "Removing of write pipe failed with error code %i", errno);
}

int CommBridge::createPipes(const std::string& pipeName) {
  if (pipeName.empty()) return 249;
  const std::string base = "/tmp/" + pipeName;
  int rc = PreparePipe(base + "_IN", false);
  if (rc == 0) rc = PreparePipe(base + "_OUT", true);
  if (rc != 0) removePipes(base);
  return rc;
}

}  // namespace Tarn
