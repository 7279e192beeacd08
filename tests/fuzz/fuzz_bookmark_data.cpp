// Bookmark data as stored in the inventory: the bytes straight into the decoder, and the same
// bytes as the Base64 text the inventory would hold.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feyda/utils/path_resolution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path;
  if (feyda::DecodeBookmarkBytes(data, size, path) && (path.empty() || path[0] != '/')) {
    __builtin_trap();  // a decoded path is always absolute
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  feyda::DecodeBookmarkData(text, path);
  return 0;
}
