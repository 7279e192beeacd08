/*
 * Checks how a configuration file's signature is verified, from decoding the public key to the
 * status number the check returns. The helpers here play the signer: they sign a message with
 * Crypto++ and encode the result as Base64. A fixture writes a small file, takes its digest and
 * builds a request that passes. The tests then spoil one part of that request, or the file itself,
 * and expect the status belonging to that fault.
 */
#include "config/signature_check.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <functional>

#include "config/marlo_key.h"
#include "config/marlo_public_key_der.h"
#include "config/sampled_file_digest.h"
#include "unit/config/marlo_test_support.h"

namespace {

using marlo_test::ReadFile;
using marlo_test::TempDir;
using marlo_test::WriteFile;

CryptoPP::RSA::PrivateKey LoadTestPrivateKey() {
  CryptoPP::RSA::PrivateKey key;
  // With no attached transformation, the source pumps all bytes into a queue of its own, which
  // BERDecode then reads. Malformed input makes BERDecode throw, which fails the calling test.
  CryptoPP::StringSource source(ReadFile(marlo_test::kTestPrivateKey), true);
  key.BERDecode(source);
  return key;
}

// Generating a key is slow, so it happens once, on first use. Size and exponent match the test key
// (384 bytes are 3072 bits, exponent 17), so a rejected signature is down to the key and not to
// its shape.
const CryptoPP::RSA::PrivateKey& OtherKey() {
  static const CryptoPP::RSA::PrivateKey key = [] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey k;
    k.Initialize(rng, 3072, 17);
    return k;
  }();
  return key;
}

// Signs `message` as the recoverable part, the way the signing tool does, and returns Base64.
std::string Sign(const CryptoPP::RSA::PrivateKey& key, const std::string& message) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
  // SignatureLength gives the room to reserve and the call returns the length really written, so
  // the string is cut to that. No separate message part is passed (nullptr, 0): the whole message
  // must be recoverable from the signature.
  std::string signature(signer.SignatureLength(), '\0');
  signature.resize(signer.SignMessageWithRecovery(
      rng, reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(), nullptr, 0,
      reinterpret_cast<CryptoPP::byte*>(&signature[0])));
  // Lines break after 64 characters: 384 signature bytes become 512 Base64 characters on 8 lines.
  std::string text;
  CryptoPP::StringSource(signature, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), true, 64));
  return text;  // with line breaks, which the check must skip
}

TEST(MarloKey, DecodesTheTestKeyAndRejectsOtherBytes) {
  MarloPublicKey key;
  ASSERT_TRUE(DecodeMarloPublicKey(ReadFile(marlo_test::kTestPublicKey), key));
  EXPECT_EQ(384u, key.modulus.size());
  EXPECT_EQ(std::string("\x11"), key.exponent);

  const std::string der = ReadFile(marlo_test::kTestPublicKey);
  // A key must fill its bytes exactly: one byte short and one byte over both fail, as does a
  // private key.
  const std::string rejected[] = {"", "not a key", der.substr(0, der.size() - 1), der + "x",
                                  ReadFile(marlo_test::kTestPrivateKey)};
  for (const std::string& bytes : rejected) {
    // Placeholder values show that a failed decode leaves the caller's key as it was.
    MarloPublicKey untouched{"m", "e"};
    EXPECT_FALSE(DecodeMarloPublicKey(bytes, untouched)) << bytes.size();
    EXPECT_EQ("m", untouched.modulus);
  }
}

TEST(MarloKey, BuiltInKeyIsTheConfiguredFile) {
  MarloPublicKey configured;
  ASSERT_TRUE(DecodeMarloPublicKey(ReadFile(KESTRUN_MARLO_PUBLIC_KEY_FILE), configured));
  EXPECT_EQ(configured.modulus, BuiltInMarloKey().modulus);
  EXPECT_EQ(configured.exponent, BuiltInMarloKey().exponent);
}

// Each test gets a fresh fixture, so a test may alter the file without affecting another.
class VerifySignedFileDigest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "MarloConfig.xml";
    WriteFile(path_, "<R7Config><redirections/></R7Config>\n");
    FileDigest digest;
    ASSERT_EQ(0, sampledFileDigest(path_, digest));
    digest_.assign(digest.md5.begin(), digest.md5.end());
    size_ = digest.fileSize;
    ASSERT_TRUE(DecodeMarloPublicKey(ReadFile(marlo_test::kTestPublicKey), key_));
  }

  // The signed message is the raw 16-byte MD5, not its hexadecimal text. The private key is loaded
  // once, while the signature is made anew on each call.
  SignatureCheckRequest ValidRequest() const {
    static const CryptoPP::RSA::PrivateKey privateKey = LoadTestPrivateKey();
    return SignatureCheckRequest{path_, size_, key_.modulus, key_.exponent,
                                 Sign(privateKey, digest_)};
  }

  TempDir dir_;
  std::string path_;
  std::string digest_;
  uint64_t size_ = 0;
  MarloPublicKey key_;
};

TEST_F(VerifySignedFileDigest, StatusOfEachKindOfRequest) {
  const CryptoPP::RSA::PrivateKey testKey = LoadTestPrivateKey();
  struct Case {
    const char* what;
    std::function<void(SignatureCheckRequest&)> change;
    int status;
  };
  const std::string digest = digest_;
  // Some rows fix the order of checks: an incomplete request gives 2 even when the file is missing
  // too. Size 0 counts as incomplete, whereas 36 or 38 for the 37-byte file gives 5. Status 3
  // means no message could be recovered; 6 means one was, but it isn't the file's digest, as with
  // the 15-byte prefix.
  const Case cases[] = {
      {"valid, Base64 with line breaks", [](SignatureCheckRequest&) {}, 0},
      {"stray characters skipped", [](SignatureCheckRequest& r) { r.signature.insert(10, " *\t"); },
       0},
      {"size one more", [](SignatureCheckRequest& r) { r.expectedSize += 1; }, 5},
      {"size one less", [](SignatureCheckRequest& r) { r.expectedSize -= 1; }, 5},
      {"size 0", [](SignatureCheckRequest& r) { r.expectedSize = 0; }, 2},
      {"no modulus", [](SignatureCheckRequest& r) { r.modulus.clear(); }, 2},
      {"no exponent", [](SignatureCheckRequest& r) { r.exponent.clear(); }, 2},
      {"no signature", [](SignatureCheckRequest& r) { r.signature.clear(); }, 2},
      {"incomplete wins over a missing file",
       [](SignatureCheckRequest& r) { r.path += ".gone", r.signature.clear(); }, 2},
      {"missing file", [](SignatureCheckRequest& r) { r.path += ".gone"; }, 4},
      {"other key", [&](SignatureCheckRequest& r) { r.signature = Sign(OtherKey(), digest); }, 3},
      {"other message",
       [&](SignatureCheckRequest& r) { r.signature = Sign(testKey, std::string(16, 'x')); }, 6},
      {"digest prefix",
       [&](SignatureCheckRequest& r) { r.signature = Sign(testKey, digest.substr(0, 15)); }, 6},
      {"nothing decodes", [](SignatureCheckRequest& r) { r.signature = "!!!!"; }, 3},
      {"truncated", [](SignatureCheckRequest& r) { r.signature.resize(r.signature.size() / 2); },
       3},
      {"twice as long", [](SignatureCheckRequest& r) { r.signature += r.signature; }, 3},
      {"even modulus",
       [](SignatureCheckRequest& r) {
         // An RSA modulus is a product of odd primes, so it's odd. Clearing the lowest bit of the
         // last byte, for example 0xC7 to 0xC6, makes a key that can't be valid.
         r.modulus.back() = static_cast<char>(r.modulus.back() & ~1);
       },
       1},
  };
  for (const Case& c : cases) {
    // Each row starts from a new valid request, so changes don't add up.
    SignatureCheckRequest request = ValidRequest();
    c.change(request);
    EXPECT_EQ(c.status, verifySignedFileDigest(request)) << c.what;
  }
}

TEST_F(VerifySignedFileDigest, AChangedByteOfTheFileIsCaught) {
  const SignatureCheckRequest request = ValidRequest();
  // Passing first proves that the later failure comes from the changed byte.
  ASSERT_EQ(0, verifySignedFileDigest(request));
  std::string data = ReadFile(path_);
  // Turns the 'n' of R7Config (0x6E) into 'o' (0x6F). The length stays 37, so the size check can't
  // catch it and the digest must.
  data[5] ^= 0x01;
  WriteFile(path_, data);
  EXPECT_EQ(6, verifySignedFileDigest(request));
}

}  // namespace
