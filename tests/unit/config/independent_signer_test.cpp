// A second implementation of the signature format, in Python with plain integer arithmetic,
// pins the format to more than one reading of it: its signatures must verify here, and it must
// accept the signing tool's.

#include <gtest/gtest.h>

#include "config/marlo_key.h"
#include "config/marlo_sampling.h"
#include "config/sampled_file_digest.h"
#include "config/signature_check.h"
#include "config/signature_file.h"
#include "unit/config/marlo_test_support.h"

namespace {

using namespace marlo;
using marlo_test::ReadFile;
using marlo_test::RunProgram;
using marlo_test::RunResult;
using marlo_test::TempDir;
using marlo_test::WriteFile;

const std::string kPython = "/usr/bin/python3";

std::string SamplingArgument() {
  return std::to_string(kSamplingThreshold) + "," + std::to_string(kPieceSize) + "," +
         std::to_string(kMediumFrom) + "," + std::to_string(kLargeFrom) + "," +
         std::to_string(kSmallStride) + "," + std::to_string(kMediumStride) + "," +
         std::to_string(kLargeStride);
}

RunResult PySign(const std::string& command, const std::string& key, const std::string& config) {
  std::vector<std::string> argv = {kPython, marlo_test::kPySign, command};
  if (!key.empty()) argv.insert(argv.end(), {"--key", key});
  argv.insert(argv.end(), {"--sampling", SamplingArgument(), config});
  return RunProgram(argv);
}

std::string Hex(const std::array<unsigned char, 16>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The configuration's signature file, checked with the test key as Kestrun checks it.
int CheckAsKestrun(const std::string& config) {
  SignatureFile sig;
  if (!ParseSignatureFile(ReadFile(SignatureFilePath(config)), sig)) return -1;
  MarloPublicKey key;
  if (!DecodeMarloPublicKey(ReadFile(marlo_test::kTestPublicKey), key)) return -1;
  return verifySignedFileDigest({config, sig.fileSize, key.modulus, key.exponent, sig.checkSum});
}

// A configuration of exactly `size` bytes, padded inside an XML comment.
std::string ConfigOfSize(uint64_t size) {
  const std::string head = "<R7Config><!--", tail = "--></R7Config>\n";
  std::string padding;
  for (uint64_t i = 0; padding.size() < size - head.size() - tail.size(); ++i) {
    padding += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  }
  return head + padding + tail;
}

TEST(IndependentSigner, ItsSignaturesVerifyAndItAcceptsTheSigningTools) {
  TempDir dir;
  // Read whole, at the threshold (sampled), and in the medium class.
  for (uint64_t size : {uint64_t{200}, kSamplingThreshold, kMediumFrom + 1}) {
    const std::string config = dir / (std::to_string(size) + ".xml");
    WriteFile(config, ConfigOfSize(size));
    FileDigest digest;
    ASSERT_EQ(0, sampledFileDigest(config, digest));

    const RunResult signedByPython = PySign("sign", marlo_test::kTestPrivateKey, config);
    ASSERT_EQ(0, signedByPython.exitCode) << signedByPython.err;
    EXPECT_EQ("digest " + Hex(digest.md5) + "\n", signedByPython.out) << size;
    EXPECT_EQ(0, CheckAsKestrun(config)) << size;

    const RunResult signedByTool =
        RunProgram({marlo_test::kMarloSign, "sign", "--key", marlo_test::kTestPrivateKey, config});
    ASSERT_EQ(0, signedByTool.exitCode) << signedByTool.err;
    const RunResult verified = PySign("verify", marlo_test::kTestPublicKey, config);
    EXPECT_EQ(0, verified.exitCode) << size << ": " << verified.out << verified.err;
    EXPECT_NE(std::string::npos, verified.out.find("valid")) << size;
  }
}

TEST(IndependentSigner, RejectsWhatKestrunRejects) {
  // Guards the second reading itself: if it accepted anything, the test above would prove nothing.
  TempDir dir;
  const std::string config = dir / "MarloConfig.xml";
  WriteFile(config, ConfigOfSize(300));
  ASSERT_EQ(
      0, RunProgram({marlo_test::kMarloSign, "sign", "--key", marlo_test::kTestPrivateKey, config})
             .exitCode);
  std::string data = ReadFile(config);
  data[20] ^= 0x20;
  WriteFile(config, data);
  EXPECT_EQ(6, CheckAsKestrun(config));
  const RunResult verified = PySign("verify", marlo_test::kTestPublicKey, config);
  EXPECT_EQ(1, verified.exitCode);
  EXPECT_NE(std::string::npos, verified.out.find("invalid")) << verified.out;
}

}  // namespace
