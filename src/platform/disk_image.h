#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// True when `signatureBase64` is the Base64 text of the maker's detached signature of the `size`
// bytes at `data`: RSA-PSS with SHA-256 over every byte, MGF1 with SHA-256 and a 32-byte salt,
// under the RSA public key `publicKeyDer` (DER, X.509 SubjectPublicKeyInfo). Never throws.
bool VerifyDetachedSignature(const void* data, size_t size, const std::string& signatureBase64,
                             const std::vector<unsigned char>& publicKeyDer);

// Checks that the disk image at `imagePath` comes whole from the maker before anything mounts or
// reads it. The image must be a regular file (a link is refused, not followed) in a folder only
// root can change, so that the file checked is the file used afterwards. Here: the detached
// signature `<imagePath>.sig` beside it, in the form above, over every byte of the image; on a
// Mac, the image's own code signature. False, with the reason, when the image or its signature
// cannot be read or the signature does not verify.
bool VerifyDiskImage(const std::string& imagePath, const std::vector<unsigned char>& publicKeyDer,
                     std::string& outReason);

}  // namespace platform
