// Feeds arbitrary bytes to the readers of executable and library headers: the version search of
// thin (Mach-O 64-bit, ELF) and universal libraries and the architecture reader of bundles. They
// must never read outside the bytes, and a version is only reported with the numbers it set.
#include <cstdint>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "platform/linux/executable_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that any read past the end is a read outside the allocation.
  const std::vector<unsigned char> bytes(data, data + size);
  feyda::VersionNumbers numbers;
  feyda::ReadThinLibraryVersion(bytes.data(), bytes.size(), numbers);
  feyda::ReadUniversalLibraryVersion(bytes.data(), bytes.size(), numbers, nullptr);
  platform::ExecutableArchitecturesOf(bytes.data(), bytes.size());
  return 0;
}
