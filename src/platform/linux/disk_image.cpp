/*
 * Verifies a disk image against the detached signature file beside it. VerifyDiskImage opens both
 * files, reads the signature text, maps the image into memory and passes both to
 * VerifyDetachedSignature, which does the cryptography and can also be used alone on bytes in
 * memory. Failures come back as false; VerifyDiskImage adds a reason.
 */
#include "platform/disk_image.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier;

// A signature file is a line of Base64 text, far below this.
constexpr off_t kMaxSignatureBytes = 64 << 10;

// An open descriptor that closes itself.
struct Descriptor {
  int fd;
  ~Descriptor() {
    // A failed open is held as -1, which must not be closed.
    if (fd >= 0) close(fd);
  }
};

// Opens `path` for reading as a regular file without following a link at it or blocking on it.
int OpenRegular(const std::string& path, struct stat& info, std::string& outReason) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    outReason = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // Checks the open descriptor, not the path, so the file examined is the one later read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    outReason = path + " is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool VerifyDetachedSignature(const void* data, size_t size, const std::string& signatureBase64,
                             const std::vector<unsigned char>& publicKeyDer) {
  try {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::ByteQueue queue;
    // Load parses the DER key from a queue; a malformed key throws and ends in the catch below as
    // false.
    queue.Put(publicKeyDer.data(), publicKeyDer.size());
    queue.MessageEnd();
    key.Load(queue);
    std::string signature;
    // The source owns the decoder and the decoder owns the sink, so neither `new` needs a delete.
    // The decoder skips characters outside the Base64 alphabet, such as a final newline.
    CryptoPP::StringSource(signatureBase64, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    Verifier verifier(key);
    // The length is fixed by the key: 256 bytes for a 2048-bit one. An empty or cut signature
    // stops here.
    if (signature.size() != verifier.SignatureLength()) return false;
    return verifier.VerifyMessage(static_cast<const CryptoPP::byte*>(data), size,
                                  reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                  signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool VerifyDiskImage(const std::string& imagePath, const std::vector<unsigned char>& publicKeyDer,
                     std::string& outReason) {
  struct stat image;
  struct stat sig;
  const Descriptor imageFd{OpenRegular(imagePath, image, outReason)};
  if (imageFd.fd < 0) return false;
  const std::string signaturePath = imagePath + ".sig";
  const Descriptor sigFd{OpenRegular(signaturePath, sig, outReason)};
  if (sigFd.fd < 0) return false;
  // Checked before the string below is allocated from this size.
  if (sig.st_size > kMaxSignatureBytes) {
    outReason = signaturePath + " is too large to be a signature";
    return false;
  }
  std::string signature(static_cast<size_t>(sig.st_size), '\0');
  if (pread(sigFd.fd, &signature[0], signature.size(), 0) !=
      static_cast<ssize_t>(signature.size())) {
    outReason = "cannot read " + signaturePath;
    return false;
  }
  const size_t size = static_cast<size_t>(image.st_size);
  void* bytes = nullptr;
  // mmap refuses a length of zero, so an empty image is not mapped and is verified as an empty
  // message instead.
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
  // A bad key, bad Base64 and a mismatch all give this one reason, since the verifier reports only
  // true or false.
  if (!verified) outReason = "the image's signature does not verify: " + imagePath;
  return verified;
}

}  // namespace platform
