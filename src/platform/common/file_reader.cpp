/*
 * Opens regular files under a size cap and reads them whole, reporting failures as errno values
 * and success as 0. RegularFile owns its descriptor and closes it on destruction or before another
 * Open, so ReadWholeFile can return from any step without leaking it.
 */
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  size_ = 0;
}

int RegularFile::Open(const std::string& path, uint64_t maxBytes) {
  Close();
  if (path.empty()) return ENOENT;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before its type could
  // be checked.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat info;
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxBytes) {
    error = EFBIG;
  } else {
    // Reads of a regular file never wait anyway; blocking mode keeps them ordinary.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    close(fd);
    return error;
  }
  // The fields are set only after all checks, so a failed Open leaves the object closed with size
  // 0.
  fd_ = fd;
  size_ = static_cast<uint64_t>(info.st_size);
  return 0;
}

int ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& out) {
  RegularFile file;
  const int error = file.Open(path, maxBytes);
  if (error != 0) return error;
  std::string bytes;
  bytes.resize(static_cast<size_t>(file.size()));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(file.fd(), &bytes[done], bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  // A file that grew after it was opened is read on, within the cap.
  char block[4096];
  for (;;) {
    const ssize_t n = read(file.fd(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    // The bytes held never exceed maxBytes, so the subtraction cannot wrap: with a cap of 100 and
    // 90 bytes held, a block of 11 gives EFBIG.
    if (static_cast<uint64_t>(n) > maxBytes - bytes.size()) return EFBIG;
    bytes.append(block, static_cast<size_t>(n));
  }
  out.swap(bytes);
  return 0;
}

}  // namespace platform
