#include "feyda/log/log_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "feyda/utils/file_utils.h"

namespace feyda {

namespace {

// Opens without following a link and without blocking on a FIFO planted at the path, then checks
// that what was opened is a plain file with one link before it is used.
int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    close(fd);
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool LogStream::OpenForAppend(const std::string& path, bool& outCreated) {
  Close();
  outCreated = false;
  int fd = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    outCreated = true;
  } else if (errno == EEXIST) {
    fd = OpenRegularFile(path, O_WRONLY | O_APPEND, 0);
  }
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

bool LogStream::SetCreatedMode() { return fd_ >= 0 && fchmod(fd_, 0666) == 0; }

bool LogStream::AppendLine(const std::string& text) {
  if (fd_ < 0) return false;
  char newline = '\n';
  struct iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  int count = 2;
  struct iovec* next = parts;
  while (count > 0) {
    ssize_t written = writev(fd_, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write (a full disk) goes on where it stopped.
    while (count > 0 && static_cast<size_t>(written) >= next->iov_len) {
      written -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= static_cast<size_t>(written);
    }
  }
  return true;
}

void LogStream::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TruncateLogFile(const std::string& path) {
  // Truncated only once the descriptor is known to be the plain file itself.
  const int fd = OpenRegularFile(path, O_WRONLY, 0);
  if (fd < 0) return false;
  const bool truncated = ftruncate(fd, 0) == 0;
  return close(fd) == 0 && truncated;
}

bool GetLogFileSize(const std::string& path, uint64_t& outBytes) {
  const int fd = OpenRegularFile(path, O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  close(fd);
  if (known) outBytes = static_cast<uint64_t>(info.st_size);
  return known;
}

bool CopyLogFile(const std::string& source, const std::string& destination) {
  const int links = CheckPathLinks(destination, true, true);
  if (links == kPathIsSymbolicLink) {
    if (!DeleteFile(destination)) return false;
  } else if (links != kPathHasNoLinks) {
    return false;
  }
  const int from = OpenRegularFile(source, O_RDONLY, 0);
  if (from < 0) return false;
  const int to =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat info;
  bool ok = to >= 0 && fstat(to, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
            ftruncate(to, 0) == 0;
  char buffer[65536];
  while (ok) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
  }
  close(from);
  if (to >= 0 && close(to) != 0) ok = false;
  return ok;
}

}  // namespace feyda
