#pragma once

// The property list that a dynamic library of this system's own executable format carries in a
// section named "__info_plist" (the maker's libraries record their version there). Mach-O images
// are read by the caller; this covers the format the system loads when it is not Mach-O.

#include <cstddef>
#include <vector>

namespace platform {

// Where one embedded section's bytes lie in the file.
struct ByteRange {
  size_t offset;
  size_t size;
};

// Finds, in the bytes of a whole library file, every section named "__info_plist" that holds
// bytes in the file, in the order of the section table. False when the bytes are not a library
// of this system's own format (nothing is added then). Every offset and size read from the bytes
// is checked against `length` before it is used, so each range lies inside the bytes.
bool FindInfoPlistSections(const unsigned char* bytes, size_t length, std::vector<ByteRange>& out);

}  // namespace platform
