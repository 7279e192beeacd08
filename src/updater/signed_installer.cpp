/*
 * Copies a disk image and opens a signed installer inside a mounted one, working on descriptors so
 * that what was checked is what gets used. Opening a signed installer walks to it and to its
 * signature file folder by folder, reads both into memory, verifies the bytes and hands back the
 * descriptor they were read from. Failures close what was opened and return a reason. The only
 * shared state is the test hook.
 */
#include "updater/signed_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "feyda/utils/string_utils.h"
#include "platform/disk_image.h"
#include "updater/generated/updater_settings.h"

namespace updater {

namespace {

InstallerVerifiedHook gVerifiedHook = nullptr;

// Reads errno, so it has to run before any call that may change it.
std::string Reason(const std::string& what, const std::string& path) {
  return what + " (" + path + "): " + strerror(errno);
}

// Reads the whole regular file behind `fd` when it is at most `maxBytes` long.
bool ReadAll(int fd, long long maxBytes, std::string& out) {
  struct stat info;
  // Refuses by size before reserving memory for the contents.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) return false;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // pread takes its offset from the bytes gathered so far and leaves the descriptor's own
    // position alone, so the installer's descriptor still stands at its start when it is returned.
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      // The file may have grown since fstat, so the limit is checked again on what was really
      // read.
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

}  // namespace

bool CopyRegularFileNoFollow(const std::string& source, const std::string& destination,
                             long long maxBytes, std::string& outReason) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the regular-file check
  // below then refuses it. O_NOFOLLOW covers only the last component of the path.
  const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    outReason = Reason("cannot open the image", source);
    return false;
  }
  struct stat info;
  if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) {
    close(in);
    outReason = "the image is not a regular file of an acceptable size (" + source + ")";
    return false;
  }
  const int out =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // The reason is built before close, which could overwrite errno.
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
      // An interrupted read leaves ok true and is tried again; another error ends the loop.
      ok = errno == EINTR;
      continue;
    }
    // Counted before writing, so a source that grows during the copy fails without the excess
    // reaching the destination.
    copied += n;
    ok = copied <= maxBytes;
    // A write may take fewer bytes than asked: if 40,000 of 65,536 go out, the next round sends
    // the remaining 25,536.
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
  // The calls stand left of && so that they run even after a failed copy; otherwise the descriptor
  // would leak. An error reported only here also fails the copy.
  ok = fsync(out) == 0 && ok;
  ok = close(out) == 0 && ok;
  if (!ok) {
    outReason = "cannot copy the image (" + source + ")";
    // A partial copy must not stay: it could be taken for a whole one, and O_EXCL would refuse a
    // new attempt at the same path.
    unlink(destination.c_str());
  }
  return ok;
}

int OpenBelowNoFollow(const std::string& root, const std::string& relativePath,
                      std::string& outReason) {
  std::vector<std::string> parts;
  feyda::SplitString(parts, relativePath, "/");
  if (relativePath.empty() || relativePath[0] == '/' || parts.empty()) {
    outReason = "not a path inside the image: " + relativePath;
    return -1;
  }
  // Checked before anything is opened, so "a/../b" is refused without touching the disk.
  for (const std::string& part : parts) {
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
  // Each folder is opened relative to the descriptor of the one before, so renaming a folder
  // meanwhile cannot redirect the walk. For "a/b/c" this loop opens a and b, and c is left for the
  // file open below.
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

bool VerifyInstallerSignature(const std::string& bytes, const std::string& signatureBase64,
                              const std::vector<unsigned char>& publicKeyDer) {
  return platform::VerifyDetachedSignature(bytes.data(), bytes.size(), signatureBase64,
                                           publicKeyDer);
}

int OpenSignedInstaller(const std::string& root, const std::string& relativePath,
                        const std::vector<unsigned char>& publicKeyDer, std::string& outReason) {
  const int fd = OpenBelowNoFollow(root, relativePath, outReason);
  if (fd < 0) return -1;
  // If this fails, its reason stands, since the later steps are skipped once ok is false.
  const int sigFd = OpenBelowNoFollow(root, relativePath + ".sig", outReason);
  std::string bytes;
  std::string signature;
  bool ok = sigFd >= 0;
  if (ok &&
      (!ReadAll(fd, kMaxInstallerBytes, bytes) || !ReadAll(sigFd, kMaxSignatureBytes, signature))) {
    outReason = "cannot read the installer or its signature in " + root;
    ok = false;
  }
  if (sigFd >= 0) close(sigFd);
  if (ok && !VerifyInstallerSignature(bytes, signature, publicKeyDer)) {
    outReason = "the installer's signature does not verify: " + relativePath;
    ok = false;
  }
  // From here the installer's descriptor is either closed or passed to the caller, who then owns
  // it.
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<unsigned char> BuiltInInstallerKey() {
  return std::vector<unsigned char>(std::begin(kInstallerPublicKeyDer),
                                    std::end(kInstallerPublicKeyDer));
}

void SetInstallerVerifiedHookForTesting(InstallerVerifiedHook hook) { gVerifiedHook = hook; }
InstallerVerifiedHook InstallerVerifiedHookForTesting() { return gVerifiedHook; }

}  // namespace updater
