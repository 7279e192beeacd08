#include "config/sampled_file_digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/marlo_sampling.h"
#include "platform/file_reader.h"

namespace {

constexpr int kUnreadable = 4;

// Reads up to `length` bytes at `offset` into `buffer`, stopping early only at the end of the file.
// Returns the count read, or -1 on a read error.
int64_t ReadAt(int fd, unsigned char* buffer, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int sampledFileDigest(const std::string& path, FileDigest& out) {
  // Only the sampled pieces are read, so there is no cap on the size; a FIFO or anything else that
  // is not a regular file is refused without waiting.
  platform::RegularFile file;
  if (file.Open(path, UINT64_MAX) != 0 || file.size() == 0) return kUnreadable;
  const uint64_t size = file.size();
  const marlo::SamplingPlan plan = marlo::PlanSampling(size);

  // The digest is defined over one buffer of count * pieceSize bytes with piece k at k * pieceSize;
  // feeding the pieces to MD5 one after the other gives the same digest without holding the buffer.
  CryptoPP::Weak::MD5 md5;
  constexpr uint64_t kChunk = 64 * 1024;
  std::vector<unsigned char> chunk(kChunk);
  for (uint64_t k = 0; k < plan.count; ++k) {
    const uint64_t pieceOffset = k * plan.stride;
    for (uint64_t done = 0; done < plan.pieceSize;) {
      const uint64_t want = std::min(kChunk, plan.pieceSize - done);
      const int64_t got = ReadAt(file.fd(), chunk.data(), want, pieceOffset + done);
      if (got < 0) return kUnreadable;
      std::fill(chunk.begin() + got, chunk.begin() + static_cast<int64_t>(want), 0);
      md5.Update(chunk.data(), want);
      done += want;
    }
  }
  FileDigest result;
  result.fileSize = size;
  md5.Final(result.md5.data());
  out = result;
  return 0;
}
