/*
 * Copies a disk image along with the signature file beside it, checks the image against that
 * signature, and does the same check for an installer below a mount root. An image and its
 * signature travel as a pair: CopyDiskImage keeps the image copy only if the signature could be
 * copied too, and VerifyDiskImage looks for the signature under the matching name.
 * OpenVerifiedInstaller hands back the descriptor whose contents it checked, while
 * ReadInstallerVersion reads the version from the bundle around the installer and checks no
 * signature itself. Failures are told through outReason.
 */
#include "platform/disk_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_copy.h"
#include "platform/paths.h"
#include "platform/property_list.h"

// Here the maker's files carry detached signatures beside them (`<file>.sig`, in the form
// VerifyDetachedSignature reads); a Mac checks their code signatures instead.

namespace platform {

namespace {

// A signature file is a line of Base64 text, far below this.
constexpr off_t kMaxSignatureBytes = 64 << 10;
// Images larger than this are not copied (a self-update image is far smaller).
constexpr long long kMaxImageBytes = 4LL << 30;
// Installers larger than this are refused before they are read.
constexpr long long kMaxInstallerBytes = 512LL << 20;
// An information dictionary is a few kilobytes.
constexpr long long kMaxInfoBytes = 1LL << 20;

// The suffix goes after the whole name, extension included: "a/b.dmg" gives "a/b.dmg.sig". Bare
// names and relative paths work the same way.
std::string SignatureOf(const std::string& path) { return path + ".sig"; }

// An open descriptor that closes itself.
struct Descriptor {
  int fd;
  // A failed open is held as -1 and skipped here. A copy of a Descriptor would close the same
  // number twice, so each one must stay where it was initialized.
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Opens `path` for reading as a regular file without following a link at it or blocking on it.
int OpenRegular(const std::string& path, struct stat& info, std::string& outReason) {
  // O_NOFOLLOW applies to the last component of the path only. O_NONBLOCK lets the open of a FIFO
  // return at once, so that the type check below can refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    outReason = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // Asking the descriptor, not the path, ties the type and size to the file that was really
  // opened, even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    outReason = path + " is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool CopyDiskImage(const std::string& downloadPath, const std::string& copyPath,
                   std::string& outReason) {
  if (!CopyRegularFileNoFollow(downloadPath, copyPath, kMaxImageBytes, outReason)) return false;
  if (!CopyRegularFileNoFollow(SignatureOf(downloadPath), SignatureOf(copyPath), kMaxSignatureBytes,
                               outReason)) {
    outReason = "the image's signature: " + outReason;
    // Without its signature the image copy could never be verified, so it is not left behind.
    unlink(copyPath.c_str());
    return false;
  }
  return true;
}

void RemoveDiskImage(int folderFd, const std::string& name) {
  // Both results are ignored, so a missing image does not keep its signature from being removed.
  unlinkat(folderFd, name.c_str(), 0);
  unlinkat(folderFd, SignatureOf(name).c_str(), 0);
}

bool VerifyDiskImage(const std::string& imagePath, const std::vector<unsigned char>& publicKeyDer,
                     std::string& outReason) {
  struct stat image;
  struct stat sig;
  const Descriptor imageFd{OpenRegular(imagePath, image, outReason)};
  if (imageFd.fd < 0) return false;
  const std::string signaturePath = SignatureOf(imagePath);
  const Descriptor sigFd{OpenRegular(signaturePath, sig, outReason)};
  if (sigFd.fd < 0) return false;
  if (sig.st_size > kMaxSignatureBytes) {
    outReason = signaturePath + " is too large to be a signature";
    return false;
  }
  std::string signature(static_cast<size_t>(sig.st_size), '\0');
  // The length comes from the fstat at opening; if the file has shrunk since, the read comes up
  // short and is refused.
  if (pread(sigFd.fd, &signature[0], signature.size(), 0) !=
      static_cast<ssize_t>(signature.size())) {
    outReason = "cannot read " + signaturePath;
    return false;
  }
  const size_t size = static_cast<size_t>(image.st_size);
  void* bytes = nullptr;
  // mmap fails for a length of zero, so an empty image is not mapped; the pointer stays null and
  // an empty string stands in for it below.
  if (size != 0) {
    bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, imageFd.fd, 0);
    if (bytes == MAP_FAILED) {
      outReason = "cannot read " + imagePath + ": " + std::strerror(errno);
      return false;
    }
  }
  const bool verified =
      VerifyDetachedSignature(bytes != nullptr ? bytes : "", size, signature, publicKeyDer);
  if (bytes != nullptr) munmap(bytes, size);
  if (!verified) outReason = "the image's signature does not verify: " + imagePath;
  return verified;
}

int OpenVerifiedInstaller(const std::string& mountRoot, const std::string& relativePath,
                          const std::vector<unsigned char>& publicKeyDer, std::string& outReason) {
  const int fd = OpenBelowNoFollow(mountRoot, relativePath, outReason);
  if (fd < 0) return -1;
  const int sigFd = OpenBelowNoFollow(mountRoot, SignatureOf(relativePath), outReason);
  std::string bytes;
  std::string signature;
  // A signature that cannot be opened does not return here: fd is already open, and the shared
  // exit below closes it.
  bool ok = sigFd >= 0;
  if (ok && (!ReadOpenFile(fd, kMaxInstallerBytes, bytes) ||
             !ReadOpenFile(sigFd, kMaxSignatureBytes, signature))) {
    outReason = "cannot read the installer or its signature in " + mountRoot;
    ok = false;
  }
  if (sigFd >= 0) close(sigFd);
  if (ok && !VerifyDetachedSignature(bytes.data(), bytes.size(), signature, publicKeyDer)) {
    outReason = "the installer's signature does not verify: " + relativePath;
    ok = false;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  // The caller now owns this descriptor and must close it. Using it, and not opening the path
  // again, keeps to the file that was verified.
  return fd;
}

bool ReadInstallerVersion(const std::string& mountRoot, const std::string& relativePath,
                          std::string& outVersion, std::string& outReason) {
  const std::string bundle = BundleOfExecutable(relativePath);
  if (bundle.empty()) {
    outReason = "the installer " + relativePath + " is in no bundle that says its version";
    return false;
  }
  const std::string infoPath = bundle + "/Contents/Info.plist";
  const int fd = OpenBelowNoFollow(mountRoot, infoPath, outReason);
  if (fd < 0) return false;
  std::string bytes;
  const bool read = ReadOpenFile(fd, kMaxInfoBytes, bytes);
  // Closed before the result is looked at, so that no return below can leak it.
  close(fd);
  PropertyValue info;
  if (!read || !ParsePropertyList(bytes.data(), bytes.size(), info) || !info.IsDictionary()) {
    outReason = "cannot read " + infoPath + " in " + mountRoot;
    return false;
  }
  const std::string* version = info.FindString("CFBundleShortVersionString");
  if (version == nullptr || version->empty()) {
    outReason = infoPath + " gives no CFBundleShortVersionString";
    return false;
  }
  // Written only on success; every failure above leaves outVersion as it was.
  outVersion = *version;
  return true;
}

}  // namespace platform
