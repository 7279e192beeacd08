#pragma once

#include <string>

// The RSA public key that verifies the Marlo configuration, as the signature check takes it: the
// modulus and the public exponent as unsigned big-endian byte strings (for the keys in use, 384
// bytes and 1 byte).
struct MarloPublicKey {
  std::string modulus;
  std::string exponent;
};

// Reads a DER-encoded X.509 SubjectPublicKeyInfo holding an RSA key. Returns false, leaving `out`
// untouched, when the bytes are not such a key.
bool DecodeMarloPublicKey(const std::string& der, MarloPublicKey& out);

// The verification key compiled into the program (the build's KESTRUN_MARLO_PUBLIC_KEY file).
// Both byte strings are empty when that file did not hold a usable key, which makes every
// signature check fail as an incomplete request.
const MarloPublicKey& BuiltInMarloKey();
