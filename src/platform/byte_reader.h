#pragma once

// Fixed-size integers read from raw bytes in a given byte order, and the bounds check that goes
// with them, for the binary formats the program decodes (executable headers, bookmark data).

#include <cstddef>
#include <cstdint>

namespace platform {

inline uint16_t Little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Little32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Little64(const unsigned char* p) {
  return uint64_t{Little32(p)} | uint64_t{Little32(p + 4)} << 32;
}
inline uint16_t Big16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Big32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// [offset, offset + size) lies inside `length` bytes (without overflowing).
inline bool InBounds(uint64_t offset, uint64_t size, uint64_t length) {
  return offset <= length && size <= length - offset;
}

}  // namespace platform
