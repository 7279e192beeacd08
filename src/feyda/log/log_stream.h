#pragma once

#include <cstdint>
#include <string>

#include "feyda/utils/file_descriptor.h"

namespace feyda {

// The append-only file behind a log target: one file descriptor, closed with the object.
//
// The log files live in folders their users can write to and are written by root, so the file is
// opened without following a symbolic link at its own path, must be a regular file with a single
// link, and is created exclusively. A new file gets mode 0666 exactly, whatever the umask.
// Each line goes out in one write(2) on a descriptor opened with O_APPEND, so lines of processes
// that share the file never interleave.
class LogStream {
 public:
  LogStream() = default;
  ~LogStream() { Close(); }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Opens `path` for appending, creating it when missing. `outCreated` tells whether this call
  // created the file. False (and closed) when the path is a link, not a regular file, has several
  // hard links, or cannot be opened.
  bool OpenForAppend(const std::string& path, bool& outCreated);
  // Gives a file this stream created its mode 0666; false, with errno set, when that fails.
  bool SetCreatedMode();
  // Appends `text` and a newline in one write; false when not open or the write fails.
  bool AppendLine(const std::string& text);
  void Close();
  bool IsOpen() const { return fd_.valid(); }

 private:
  FileDescriptor fd_;
};

// Empties the regular file at `path` without following a link there. False when the path is a
// link, not a regular file, or cannot be opened.
bool TruncateLogFile(const std::string& path);

// The size of the regular file at `path`, read without following a link there. False when the
// path is a link, not a regular file, has several hard links, or cannot be opened.
bool GetLogFileSize(const std::string& path, uint64_t& outBytes);

// Copies the log file at `source` into `destination`, creating or replacing it. The source is read
// only when it is a regular file with a single link, opened without following a link: what a user
// puts at the log's path in its place is never copied. A link at `destination` is replaced by a
// regular file; a destination below a linked folder, or with several hard links, is refused.
bool CopyLogFile(const std::string& source, const std::string& destination);

}  // namespace feyda
