#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Reading whole files that come from outside the program (documents, property lists, library
// headers, the configuration and its signature). A file is opened without blocking, so a FIFO or
// a device planted at the path cannot stall the run, must be a regular file, and is refused by its
// size before a byte of it is read. Safe from any thread.

// An open regular file, closed when the object goes.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens `path` for reading (links followed). Returns 0, or the system's error number: EISDIR
  // for a folder, EINVAL for anything else that is not a regular file, EFBIG for a file larger
  // than `maxBytes`. A failed open leaves the object closed.
  int Open(const std::string& path, uint64_t maxBytes);

  void Close();

  int fd() const { return fd_; }
  // The size at the moment of opening.
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Reads the whole regular file at `path` into `out`. Returns 0, or the error number as
// RegularFile::Open gives it (or as the read failed, or EFBIG when the file grew beyond
// `maxBytes` while it was read); `out` is untouched on failure.
int ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& out);

}  // namespace platform
