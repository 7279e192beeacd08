#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// The processor types (kArchitecture...) of an executable, from the first bytes of its file: a
// Mach-O image, a universal file of several images, or an ELF file (the form executables take on
// this platform). Empty when the bytes are none of these. Every offset is checked against `length`.
std::vector<int> ExecutableArchitecturesOf(const unsigned char* bytes, size_t length);

}  // namespace platform
