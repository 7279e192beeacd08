/*
 * Opens regular files under a size cap and reads them whole, returning 0 or an errno value. Open
 * stores the descriptor and size only after its checks have passed, and ReadWholeFile then reads
 * to the end of the file, taking that size as a first guess. The destructor closes the descriptor
 * on every return path.
 */
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  size_ = 0;
}

int RegularFile::Open(const std::string& path, uint64_t maxBytes) {
  // Closing first lets an object be reused, and means a failed Open leaves it closed with size 0.
  Close();
  if (path.empty()) return ENOENT;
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
  for (;;) {
    if (done == bytes.size()) {
      // The file may have grown since it was opened: read on, within the cap.
      if (bytes.size() >= maxBytes) {
        // With the buffer at the cap, one more byte tells a file that ends exactly there from one
        // that is too long.
        char probe;
        const ssize_t more = read(file.fd(), &probe, 1);
        if (more < 0 && errno == EINTR) continue;
        if (more < 0) return errno;
        if (more > 0) return EFBIG;
        break;
      }
      // With a cap of 10000, a 3000-byte buffer grows to 6000, then 10000; an empty one starts at
      // 4096.
      bytes.resize(static_cast<size_t>(
          std::min<uint64_t>(maxBytes, std::max<uint64_t>(bytes.size() * 2, 4096))));
    }
    const ssize_t n = read(file.fd(), &bytes[done], bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  // `out` changes only here, so a failed read leaves it untouched.
  out.swap(bytes);
  return 0;
}

}  // namespace platform
