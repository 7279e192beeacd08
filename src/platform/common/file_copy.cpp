/*
 * Reads, copies and opens regular files that may change while they are in use. File type and size
 * are checked with fstat on the opened descriptor rather than on the path, so the file that was
 * checked is the one read, and the two functions that read contents apply the size cap again to
 * the bytes that really arrive. OpenBelowNoFollow hands its descriptor to the caller, who must
 * close it.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::string Reason(const std::string& what, const std::string& path) {
  return what + " (" + path + "): " + strerror(errno);
}

// The components of a relative path, split at "/".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

bool ReadOpenFile(int fd, long long maxBytes, std::string& out) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) return false;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // The offset is the number of bytes collected so far, so the descriptor's own position neither
    // matters nor moves, and the same descriptor can be read again from the start.
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      if (static_cast<long long>(bytes.size()) > maxBytes) return false;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return false;
    }
  }
  out.swap(bytes);
  return true;
}

bool CopyRegularFileNoFollow(const std::string& source, const std::string& destination,
                             long long maxBytes, std::string& outReason) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOFOLLOW refuses a link
  // only as the last component of the path.
  const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    outReason = Reason("cannot open", source);
    return false;
  }
  struct stat info;
  if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) {
    close(in);
    outReason = "not a regular file of an acceptable size (" + source + ")";
    return false;
  }
  // O_EXCL makes an existing destination an error, even a dangling link, so the unlink below is
  // reached only for a file created here.
  const int out =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    outReason = Reason("cannot create the copy", destination);
    close(in);
    return false;
  }
  bool ok = true;
  long long copied = 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    copied += n;
    ok = copied <= maxBytes;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w > 0) {
        done += w;
      } else if (w < 0 && errno != EINTR) {
        ok = false;
      }
    }
  }
  close(in);
  // fsync and close stand before ok so that they run even after a failed copy; an error from
  // either one fails the copy too.
  ok = fsync(out) == 0 && ok;
  ok = close(out) == 0 && ok;
  if (!ok) {
    outReason = "cannot copy (" + source + ")";
    unlink(destination.c_str());
  }
  return ok;
}

int OpenBelowNoFollow(const std::string& root, const std::string& relativePath,
                      std::string& outReason) {
  const std::vector<std::string> parts = Split(relativePath);
  if (relativePath.empty() || relativePath[0] == '/' || parts.empty()) {
    outReason = "not a path inside the image: " + relativePath;
    return -1;
  }
  for (const std::string& part : parts) {
    // An empty part comes from a doubled or trailing slash: "a//b" splits into "a", "" and "b".
    if (part.empty() || part == "." || part == "..") {
      outReason = "not a path inside the image: " + relativePath;
      return -1;
    }
  }
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    outReason = Reason("cannot open", root);
    return -1;
  }
  // Each folder is opened relative to its parent's descriptor, so a link at any level below root
  // fails the open. For "a/b/c" the loop opens a and b, and c is opened after it; root itself may
  // be a link.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) {
      outReason = Reason("cannot open the folder " + parts[i] + " without following links", root);
      return -1;
    }
    dir = next;
  }
  const int fd = openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    outReason = "no regular file " + relativePath + " in " + root;
    return -1;
  }
  return fd;
}

}  // namespace platform
