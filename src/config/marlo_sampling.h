#pragma once

#include <cstdint>

// How the Marlo configuration's digest samples a file. The signing tool and the verifier must use
// exactly the same values, so both take them from here and nowhere else; changing any of them
// invalidates every signature already issued.
//
// A file below kSamplingThreshold is digested whole. A larger file is read in pieces of kPieceSize
// bytes, one every `stride` bytes from offset 0, where the stride grows with the file's size class;
// the number of pieces is size / stride + 1, and a piece that runs past the end of the file is
// padded with zeros. Up to 4 GiB the sampled data stays below about 2 MiB.
namespace marlo {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

constexpr uint64_t kSamplingThreshold = 1 * kMiB;  // files of this size and above are sampled
constexpr uint64_t kPieceSize = 4 * kKiB;

// Size classes of sampled files: [threshold, kMediumFrom) small, [kMediumFrom, kLargeFrom) medium,
// kLargeFrom and above large.
constexpr uint64_t kMediumFrom = 16 * kMiB;
constexpr uint64_t kLargeFrom = 512 * kMiB;
constexpr uint64_t kSmallStride = 32 * kKiB;
constexpr uint64_t kMediumStride = 1 * kMiB;
constexpr uint64_t kLargeStride = 8 * kMiB;

// What the digest reads from a file of a given size: `count` pieces of `pieceSize` bytes, piece k
// at offset k * stride. A file read whole is one piece of its own size at offset 0 (stride 0).
struct SamplingPlan {
  bool sampled;
  uint64_t pieceSize;
  uint64_t stride;
  uint64_t count;
};

constexpr SamplingPlan PlanSampling(uint64_t fileSize) {
  if (fileSize < kSamplingThreshold) return SamplingPlan{false, fileSize, 0, 1};
  const uint64_t stride = fileSize < kMediumFrom  ? kSmallStride
                          : fileSize < kLargeFrom ? kMediumStride
                                                  : kLargeStride;
  return SamplingPlan{true, kPieceSize, stride, fileSize / stride + 1};
}

static_assert(kPieceSize < kSmallStride && kSmallStride < kMediumStride &&
                  kMediumStride < kLargeStride,
              "pieces must not overlap and strides must grow with the size class");
static_assert(kSamplingThreshold < kMediumFrom && kMediumFrom < kLargeFrom,
              "size classes must be in order");

}  // namespace marlo
