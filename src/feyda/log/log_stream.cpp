#include "feyda/log/log_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/trusted_path.h"

namespace feyda {

namespace {

// Opens the folder that holds `path` component by component from "/" without following a link
// a user could have planted, so that a folder its user swaps for a link after the log's link
// checks is not followed either; root's links in root's folders (/var) are followed. Sets
// `outName` to the last component; -1 when a folder cannot be opened or is such a link.
int OpenParentFolder(const std::string& path, std::string& outName) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
    errno = EINVAL;
    return -1;
  }
  outName = path.substr(slash + 1);
  return OpenFolderWithoutUserLinks(slash == 0 ? "/" : path.substr(0, slash));
}

// Opens `path` through OpenParentFolder, without following a link at the path itself.
int OpenNoLinks(const std::string& path, int flags, mode_t mode) {
  std::string name;
  const FileDescriptor folder(OpenParentFolder(path, name));
  if (!folder.valid()) return -1;
  return openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Opens without following a link and without blocking on a FIFO planted at the path, then checks
// that what was opened is a plain file with one link before it is used.
FileDescriptor OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  FileDescriptor fd(OpenNoLinks(path, flags | O_NONBLOCK, mode));
  if (!fd.valid()) return fd;
  struct stat info;
  const int status = fcntl(fd.get(), F_GETFL);
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || status < 0 ||
      fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    fd.Reset();
  }
  return fd;
}

}  // namespace

bool LogStream::OpenForAppend(const std::string& path, bool& outCreated) {
  Close();
  outCreated = false;
  FileDescriptor fd = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
  if (fd.valid()) {
    outCreated = true;
  } else if (errno == EEXIST) {
    fd = OpenRegularFile(path, O_WRONLY | O_APPEND, 0);
  }
  if (!fd.valid()) return false;
  fd_ = std::move(fd);
  return true;
}

bool LogStream::SetCreatedMode() { return fd_.valid() && fchmod(fd_.get(), 0666) == 0; }

bool LogStream::AppendLine(const std::string& text) {
  if (!fd_.valid()) return false;
  char newline = '\n';
  struct iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  int count = 2;
  struct iovec* next = parts;
  while (count > 0) {
    ssize_t written = writev(fd_.get(), next, count);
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

void LogStream::Close() { fd_.Reset(); }

bool TruncateLogFile(const std::string& path) {
  // Truncated only once the descriptor is known to be the plain file itself.
  FileDescriptor fd = OpenRegularFile(path, O_WRONLY, 0);
  if (!fd.valid()) return false;
  const bool truncated = ftruncate(fd.get(), 0) == 0;
  return fd.Close() && truncated;
}

bool GetLogFileSize(const std::string& path, uint64_t& outBytes) {
  const FileDescriptor fd = OpenRegularFile(path, O_RDONLY, 0);
  if (!fd.valid()) return false;
  struct stat info;
  const bool known = fstat(fd.get(), &info) == 0;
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
  const FileDescriptor from = OpenRegularFile(source, O_RDONLY, 0);
  if (!from.valid()) return false;
  FileDescriptor to(OpenNoLinks(destination, O_WRONLY | O_CREAT | O_NONBLOCK, 0666));
  struct stat info;
  bool ok = to.valid() && fstat(to.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_nlink == 1 && ftruncate(to.get(), 0) == 0;
  ok = ok && CopyFileBytes(from.get(), to.get());
  return to.Close() && ok;
}

}  // namespace feyda
