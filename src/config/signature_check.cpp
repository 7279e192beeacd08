/*
 * Checks a file against an expected size and an RSA signature from which the file's digest is
 * recovered. The cheap tests come first: a complete request, then a readable file of the right
 * size, and only then the RSA work. Each way to fail has its own status, which
 * SignatureStatusMeaning puts into words.
 */
#include "config/signature_check.h"

#include <algorithm>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "config/sampled_file_digest.h"

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier;

const CryptoPP::byte* Bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

}  // namespace

int verifySignedFileDigest(const SignatureCheckRequest& request) {
  if (request.modulus.empty() || request.exponent.empty() || request.expectedSize == 0 ||
      request.signature.empty()) {
    return kSignatureIncomplete;
  }
  FileDigest digest;
  const int read = sampledFileDigest(request.path, digest);
  // The digest's error code is passed on untranslated, so its 4 has to agree with the status
  // numbers used here.
  if (read != 0) return read;
  if (digest.fileSize != request.expectedSize) return kSignatureSizeMismatch;

  try {
    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(Bytes(request.modulus), request.modulus.size()),
                   CryptoPP::Integer(Bytes(request.exponent), request.exponent.size()));

    std::string signature;
    // Passing true pumps the whole text through the decoder in the constructor, so signature is
    // filled when the next statement runs. The source owns the decoder, and the decoder owns the
    // sink.
    CryptoPP::StringSource decode(request.signature, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));

    Verifier verifier(key);
    CryptoPP::SecByteBlock recovered(
        verifier.MaxRecoverableLengthFromSignatureLength(signature.size()));
    // The null pointer and length 0 mean that no message part is supplied separately; the whole
    // message comes out of the signature.
    const CryptoPP::DecodingResult result =
        verifier.RecoverMessage(recovered.data(), nullptr, 0, Bytes(signature), signature.size());
    if (!result.isValidCoding) return kSignatureInvalid;
    // The length is compared first, so a recovered message of 15 bytes is a mismatch before any of
    // its bytes are compared with the 16 of the digest.
    if (result.messageLength != digest.md5.size() ||
        !std::equal(digest.md5.begin(), digest.md5.end(), recovered.begin())) {
      return kSignatureDigestMismatch;
    }
    return kSignatureValid;
  } catch (const CryptoPP::Exception&) {
    return kSignatureCryptoError;
  } catch (const std::exception&) {
    return kSignatureCryptoError;
  }
}

const char* SignatureStatusMeaning(int status) {
  switch (status) {
    case kSignatureValid:
      return "valid";
    case kSignatureCryptoError:
      return "the cryptographic library raised an error";
    case kSignatureIncomplete:
      return "incomplete request: no modulus or exponent, expected size 0, or empty signature text";
    case kSignatureInvalid:
      return "the signature does not decode to a valid message under the key";
    case kSignatureFileUnreadable:
      return "the file cannot be read (no status information, size 0, or a read error)";
    case kSignatureSizeMismatch:
      return "the file's size differs from the expected size";
    case kSignatureDigestMismatch:
      return "the recovered message differs from the file's digest";
    default:
      return "unknown status";
  }
}
