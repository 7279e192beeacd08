#include "harbo/exchange_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "feyda/log_core/logger.h"
#include "feyda/utils/file_utils.h"

namespace Harbo {

namespace {

constexpr char kExchangeFolder[] = "/private/tmp/";

// An open descriptor, closed when the holder goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void Refuse(feyda::AbstractLogger& log, const std::string& path, const char* why) {
  log.Warn("", "Ignoring the Harbo agent's file (%s): %s", path.c_str(), why);
}

// Opens the exchange file at `path` for reading when it is one the agent can have written.
// Returns the descriptor, or -1 with `state` saying whether the file is simply absent.
int OpenExchangeFile(const std::string& path, ExchangeFile& state, feyda::AbstractLogger& log) {
  // No link is followed and a FIFO planted at the path cannot stall the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      state = ExchangeFile::Absent;
    } else {
      state = ExchangeFile::Refused;
      Refuse(log, path, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    }
    return -1;
  }
  struct stat info;
  const char* why = nullptr;
  char text[96];
  if (fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
  } else if (info.st_uid != 0) {
    std::snprintf(text, sizeof text, "it belongs to user %u, not to the administrator",
                  static_cast<unsigned>(info.st_uid));
    why = text;
  } else if (info.st_nlink != 1) {
    // A hard link would let any user present a file of root's under this name.
    why = "it has more than one link";
  }
  if (why != nullptr) {
    close(fd);
    state = ExchangeFile::Refused;
    Refuse(log, path, why);
    return -1;
  }
  state = ExchangeFile::Present;
  return fd;
}

}  // namespace

std::string VersionFilePath(const std::string& bundleId) {
  return kExchangeFolder + bundleId + ".upd.version.txt";
}

std::string InstallMarkerPath(const std::string& bundleId) {
  return kExchangeFolder + bundleId + ".upd.install.txt";
}

ExchangeFile ReadVersionFile(const std::string& path, std::string& outBytes,
                             feyda::AbstractLogger& log) {
  ExchangeFile state = ExchangeFile::Absent;
  Descriptor fd(OpenExchangeFile(path, state, log));
  if (fd.get() < 0) return state;
  // The agent writes a version text; read it in pieces up to the cap and ignore anything beyond.
  std::string bytes;
  char chunk[1023];
  while (bytes.size() < kMaxVersionFileBytes) {
    const size_t want = std::min(sizeof chunk, kMaxVersionFileBytes - bytes.size());
    const ssize_t got = read(fd.get(), chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Refuse(log, path, std::strerror(errno));
      return ExchangeFile::Refused;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  outBytes = std::move(bytes);
  return ExchangeFile::Present;
}

ExchangeFile CheckInstallMarker(const std::string& path, feyda::AbstractLogger& log) {
  ExchangeFile state = ExchangeFile::Absent;
  Descriptor fd(OpenExchangeFile(path, state, log));
  return state;
}

std::string VersionDisplayText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence is kept whole; anything that is not one is dropped byte by byte, so that
    // dropping can never join the rest into a control character.
    const size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                          : c >= 0xe0 && c <= 0xef ? 3
                          : c >= 0xf0 && c <= 0xf4 ? 4
                                                   : 0;
    bool whole = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    // U+0080 to U+009F are control characters too.
    const bool control = whole && c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0;
    if (whole && !control) out.append(bytes, i, length);
    i += whole ? length : 1;
  }
  return out;
}

bool DeleteExchangeFile(const std::string& path, feyda::AbstractLogger& log) {
  // The name is fixed by the agent, in a folder everyone can write to: whatever someone put there
  // goes, without following a link, so that it can neither stop the agent's answer nor pass for it.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    log.Warn("", "Could not delete the Harbo agent's file (%s): %s", path.c_str(),
             std::strerror(errno));
    return false;
  }
  const bool agentsOwn = S_ISREG(info.st_mode) && info.st_uid == 0;
  int error = 0;
  if (!feyda::DeletePathNoFollow(path, &error)) {
    log.Warn("", "Could not delete the Harbo agent's file (%s): %s", path.c_str(),
             std::strerror(error));
    return false;
  }
  if (!agentsOwn) {
    log.Warn(
        "",
        "Removed (%s) before asking the Harbo agent: it was %s of user %u, not a file of root's.",
        path.c_str(),
        S_ISDIR(info.st_mode)   ? "a folder"
        : S_ISLNK(info.st_mode) ? "a link"
        : S_ISREG(info.st_mode) ? "a file"
                                : "an entry",
        static_cast<unsigned>(info.st_uid));
  }
  return true;
}

}  // namespace Harbo
