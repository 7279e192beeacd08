#include "frontend/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads up to kMaxPasswordFileBytes from `fd`, stopping at the first line end.
bool ReadFirstLine(int fd, std::string& out) {
  std::string text;
  char buffer[512];
  while (text.size() < kMaxPasswordFileBytes && text.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  out.swap(text);
  // What was read is a secret: the copy on the stack goes.
  std::memset(buffer, 0, sizeof buffer);
  return true;
}

}  // namespace

bool ReadPasswordFile(const std::string& path, int standardInput, std::string& outPassword,
                      std::string& outReason) {
  std::string password;
  if (path == "-") {
    if (!ReadFirstLine(standardInput, password)) {
      outReason = std::string("standard input cannot be read (") + std::strerror(errno) + ")";
      return false;
    }
  } else {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      outReason = errno == ELOOP
                      ? std::string("it is a link")
                      : std::string("it cannot be opened (") + std::strerror(errno) + ")";
      return false;
    }
    struct stat info;
    const bool examined = fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode)) {
      outReason = "it is not a regular file";
    } else if (info.st_uid != 0) {
      outReason = "it belongs to user " + std::to_string(info.st_uid) + ", not to root";
    } else if ((info.st_mode & 077) != 0) {
      outReason = "its group or others may read or write it";
    } else if (!ReadFirstLine(fd, password)) {
      outReason = std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    close(fd);
    if (!outReason.empty()) return false;
  }
  if (password.empty()) {
    outReason = path == "-" ? "standard input gives no password" : "it holds no password";
    return false;
  }
  outPassword.swap(password);
  return true;
}
