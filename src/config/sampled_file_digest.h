#pragma once

#include <array>
#include <cstdint>
#include <string>

// The digest that the Marlo configuration's signature covers: MD5 over the file's contents, or over
// pieces sampled from it when it is large (see marlo_sampling.h for the plan).

// The size of a digested file and its 16-byte MD5 digest.
struct FileDigest {
  uint64_t fileSize = 0;
  std::array<unsigned char, 16> md5{};
};

// Digests the file at `path` and returns 0, or returns 4 when the file has no status information,
// is not a regular file (a FIFO is refused without waiting), has size 0 or cannot be read; `out` is
// only written on success. The file's size is taken once, from the opened file, and the pieces are
// read at offsets planned from that size: a piece past the end of the file counts as zeros. Safe to
// call from any thread.
int sampledFileDigest(const std::string& path, FileDigest& out);
