/*
 * Checks an RSA-PSS signature with SHA-256 over a byte range against a public key given as DER. A
 * key or signature that makes the library throw ends as false, the same as one that does not
 * match.
 */
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "platform/disk_image.h"

namespace platform {

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier;

}  // namespace

bool VerifyDetachedSignature(const void* data, size_t size, const std::string& signatureBase64,
                             const std::vector<unsigned char>& publicKeyDer) {
  try {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::ByteQueue queue;
    queue.Put(publicKeyDer.data(), publicKeyDer.size());
    queue.MessageEnd();
    key.Load(queue);
    std::string signature;
    CryptoPP::StringSource(signatureBase64, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    Verifier verifier(key);
    // The decoded signature must have exactly the length the key calls for, 256 bytes for a
    // 2048-bit key; an empty or cut one ends here.
    if (signature.size() != verifier.SignatureLength()) return false;
    return verifier.VerifyMessage(static_cast<const CryptoPP::byte*>(data), size,
                                  reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                  signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

}  // namespace platform
