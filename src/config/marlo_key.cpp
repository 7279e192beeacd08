/*
 * Turns the DER bytes of an RSA public key into the modulus and exponent strings that the
 * signature check takes, and keeps the built-in key decoded for the program's life.
 */
#include "config/marlo_key.h"

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "config/marlo_public_key_der.h"

bool DecodeMarloPublicKey(const std::string& der, MarloPublicKey& out) {
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    queue.MessageEnd();
    CryptoPP::RSA::PublicKey key;
    key.BERDecode(queue);
    if (queue.MaxRetrievable() != 0) return false;  // trailing bytes: not one key
    const CryptoPP::Integer& n = key.GetModulus();
    const CryptoPP::Integer& e = key.GetPublicExponent();
    if (n.IsNegative() || n.IsZero() || e.IsNegative() || e.IsZero()) return false;
    MarloPublicKey decoded;
    // MinEncodedSize leaves out leading zero bytes: an exponent of 65537 takes 3 bytes, 01 00 01.
    decoded.modulus.resize(n.MinEncodedSize());
    n.Encode(reinterpret_cast<CryptoPP::byte*>(&decoded.modulus[0]), decoded.modulus.size());
    decoded.exponent.resize(e.MinEncodedSize());
    e.Encode(reinterpret_cast<CryptoPP::byte*>(&decoded.exponent[0]), decoded.exponent.size());
    // Assigned last, so an exception during decoding leaves the caller's key as it was.
    out = std::move(decoded);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

const MarloPublicKey& BuiltInMarloKey() {
  // Decoded once, on the first call; later calls return the same object.
  static const MarloPublicKey key = [] {
    MarloPublicKey decoded;
    DecodeMarloPublicKey(
        std::string(reinterpret_cast<const char*>(kMarloPublicKeyDer), sizeof kMarloPublicKeyDer),
        decoded);
    return decoded;
  }();
  return key;
}
