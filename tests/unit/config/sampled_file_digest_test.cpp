#include "config/sampled_file_digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "config/marlo_sampling.h"
#include "unit/config/marlo_test_support.h"

namespace {

using marlo_test::TempDir;
using marlo_test::WriteFile;
using namespace marlo;

std::array<unsigned char, 16> Md5(const std::string& data) {
  std::array<unsigned char, 16> digest;
  CryptoPP::Weak::MD5().CalculateDigest(
      digest.data(), reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  return digest;
}

// Makes a sparse file of `size` bytes with random data at every multiple of `stride` (a piece's
// worth, cut at the end of the file), so that every sampled piece has content of its own.
void MakeSampledFile(const std::string& path, uint64_t size, uint64_t stride) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
  std::mt19937 random(static_cast<unsigned>(size));
  std::string piece(kPieceSize, '\0');
  for (uint64_t offset = 0; offset < size; offset += stride) {
    for (char& c : piece) c = static_cast<char>(random());
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - offset));
    ASSERT_EQ(static_cast<ssize_t>(length),
              pwrite(fd, piece.data(), length, static_cast<off_t>(offset)));
  }
  close(fd);
}

// The digest's definition, written out: a zero-filled buffer of (size / stride + 1) pieces with
// piece k read from offset k * stride.
std::array<unsigned char, 16> SampledMd5ByDefinition(const std::string& path, uint64_t size,
                                                     uint64_t stride) {
  const uint64_t count = size / stride + 1;
  std::string buffer(count * kPieceSize, '\0');
  std::ifstream in(path, std::ios::binary);
  for (uint64_t k = 0; k < count; ++k) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(k * stride));
    in.read(&buffer[k * kPieceSize], kPieceSize);
  }
  return Md5(buffer);
}

TEST(SampledFileDigest, FilesBelowTheThresholdAreDigestedWhole) {
  TempDir dir;
  std::string data(kSamplingThreshold - 1, '\0');
  std::mt19937 random(1);
  for (char& c : data) c = static_cast<char>(random());
  WriteFile(dir / "f", data);
  FileDigest digest;
  ASSERT_EQ(0, sampledFileDigest(dir / "f", digest));
  EXPECT_EQ(kSamplingThreshold - 1, digest.fileSize);
  EXPECT_EQ(Md5(data), digest.md5);

  WriteFile(dir / "one", "x");  // the smallest file there is
  ASSERT_EQ(0, sampledFileDigest(dir / "one", digest));
  EXPECT_EQ(1u, digest.fileSize);
  EXPECT_EQ(Md5("x"), digest.md5);
}

TEST(SampledFileDigest, LargerFilesAreSampledWithTheStrideOfTheirSizeClass) {
  struct Case {
    uint64_t size;
    uint64_t stride;
  };
  const Case cases[] = {
      {kSamplingThreshold, kSmallStride},  // exactly at the threshold: sampled, last piece empty
      {kMediumFrom - 1, kSmallStride},
      {kMediumFrom, kMediumStride},
      {kLargeFrom - 1, kMediumStride},
      {kLargeFrom + 3 * kKiB, kLargeStride},  // the last piece runs 1 KiB past the end
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / std::to_string(c.size);
    MakeSampledFile(path, c.size, c.stride);
    FileDigest digest;
    ASSERT_EQ(0, sampledFileDigest(path, digest)) << c.size;
    EXPECT_EQ(c.size, digest.fileSize);
    EXPECT_EQ(SampledMd5ByDefinition(path, c.size, c.stride), digest.md5) << c.size;
    EXPECT_EQ(c.size / c.stride + 1, PlanSampling(c.size).count) << c.size;
    unlink(path.c_str());
  }
}

TEST(SampledFileDigest, UnreadableFilesGiveStatus4AndLeaveTheResultAlone) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  mkdir((dir / "folder").c_str(), 0755);
  for (const std::string& path : {dir / "missing", dir / "empty", dir / "folder", std::string()}) {
    FileDigest digest;
    digest.fileSize = 77;
    digest.md5.fill(0xAB);
    EXPECT_EQ(4, sampledFileDigest(path, digest)) << path;
    EXPECT_EQ(77u, digest.fileSize) << path;
    EXPECT_EQ(0xAB, digest.md5[15]) << path;
  }
}

}  // namespace
