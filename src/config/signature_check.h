#pragma once

#include <cstdint>
#include <string>

// The signature check of the Marlo configuration: an RSA signature with message recovery
// (PSS-R, SHA-1, MGF1 with SHA-1, 20-byte salt) whose recoverable message is the file's sampled
// MD5 digest (sampled_file_digest.h).

// Status codes of verifySignedFileDigest.
enum SignatureStatus : int {
  kSignatureValid = 0,
  kSignatureCryptoError = 1,     // the cryptographic library raised an error
  kSignatureIncomplete = 2,      // no modulus or exponent, expected size 0, or no signature text
  kSignatureInvalid = 3,         // the signature does not decode to a message under the key
  kSignatureFileUnreadable = 4,  // no status information, size 0, or a read error
  kSignatureSizeMismatch = 5,    // the file's size differs from the expected size
  kSignatureDigestMismatch = 6,  // the recovered message is not the file's digest
};

struct SignatureCheckRequest {
  std::string path;
  uint64_t expectedSize = 0;
  std::string modulus;    // unsigned big-endian
  std::string exponent;   // unsigned big-endian
  std::string signature;  // Base64; characters outside the alphabet are skipped
};

// Checks that the signature recovers exactly the digest of the file named in the request and that
// the file has the expected size. Returns one of the status codes above; never throws.
int verifySignedFileDigest(const SignatureCheckRequest& request);

// A short English text for a status code, for the administrator's tools.
const char* SignatureStatusMeaning(int status);
