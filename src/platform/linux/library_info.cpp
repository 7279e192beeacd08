/*
 * Finds embedded property lists by walking an ELF file's section table. It locates the table from
 * the file header, then the section that holds the names, and compares each section's name before
 * recording its byte range.
 */
#include "platform/library_info.h"

#include <cstdint>
#include <cstring>

#include "platform/byte_reader.h"

namespace platform {

// Looks through the section headers of a 64-bit little-endian ELF file.
bool FindInfoPlistSections(const unsigned char* bytes, size_t length, std::vector<ByteRange>& out) {
  constexpr size_t kElfHeaderSize = 64;
  constexpr size_t kSectionHeaderSize = 64;
  constexpr uint32_t kNoBits = 8;
  if (bytes == nullptr || length < kElfHeaderSize ||
      std::memcmp(bytes,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      bytes[4] != 2 || bytes[5] != 1) {
    return false;
  }
  const uint64_t table = Little64(bytes + 0x28);
  const uint16_t entrySize = Little16(bytes + 0x3a);
  const uint16_t count = Little16(bytes + 0x3c);
  const uint16_t namesIndex = Little16(bytes + 0x3e);
  // Entries may be larger than 64 bytes, as `entrySize` is used as the stride. A count of zero
  // also ends here, since no index is below it.
  if (entrySize < kSectionHeaderSize || namesIndex >= count ||
      !InBounds(table, uint64_t{entrySize} * count, length)) {
    return true;  // an ELF file whose section table is unusable holds no such section
  }
  const unsigned char* names = bytes + table + uint64_t{entrySize} * namesIndex;
  const uint64_t namesOffset = Little64(names + 24);
  const uint64_t namesSize = Little64(names + 32);
  if (!InBounds(namesOffset, namesSize, length)) return true;
  static const char kName[] = "__info_plist";
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* section = bytes + table + uint64_t{entrySize} * i;
    const uint32_t name = Little32(section);
    // sizeof kName is 13, counting the closing NUL, so a longer name such as "__info_plist2" does
    // not match. Sections of type kNoBits occupy no bytes in the file.
    if (Little32(section + 4) == kNoBits || name >= namesSize || namesSize - name < sizeof kName ||
        std::memcmp(bytes + namesOffset + name, kName, sizeof kName) != 0) {
      continue;
    }
    const uint64_t dataOffset = Little64(section + 24);
    const uint64_t dataSize = Little64(section + 32);
    // A matching section that runs past the end is left out, and the search goes on.
    if (InBounds(dataOffset, dataSize, length)) {
      out.push_back(ByteRange{static_cast<size_t>(dataOffset), static_cast<size_t>(dataSize)});
    }
  }
  return true;
}

}  // namespace platform
