// Feeds arbitrary bytes to the readers of what the Harbo agent's side leaves on the machine: the
// version text of an update, a registered product's property list, and the browser plug-in's
// file URL with its standardised path. The first byte chooses the reader (0: version text,
// 1: registered product, 2: plug-in URL); the rest is the input. Properties the callers rely on
// are checked, not only the absence of crashes.
#include <cstdint>
#include <string>

#include "harbo/exchange_files.h"
#include "harbo/registered_products.h"
#include "platform/paths.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void VersionText(const std::string& bytes) {
  const std::string text = Harbo::VersionDisplayText(bytes);
  Check(text.size() <= bytes.size());
  // The text is UTF-8 without a control character, decoded here by hand.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    Check(c >= 0x20 && c != 0x7f);
    size_t length = 1;
    if (c >= 0x80) {
      Check(c >= 0xc2 && c <= 0xf4);
      length = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      Check(i + length <= text.size());
      for (size_t k = 1; k < length; ++k) {
        Check((static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80);
      }
      if (c == 0xc2) Check(static_cast<unsigned char>(text[i + 1]) >= 0xa0);
    }
    i += length;
  }
}

void RegisteredProduct(const std::string& bytes) {
  std::string root = "untouched";
  if (!Harbo::ParseRegisteredProductRoot(bytes.data(), bytes.size(), root)) {
    Check(root == "untouched");
  }
}

void PluginURL(const std::string& url) {
  std::string path;
  if (!platform::FilePathFromURL(url, path)) return;
  Check(!path.empty() && path[0] == '/' && path.find('\0') == std::string::npos);
  const std::string standard = platform::StandardizePath(path);
  Check(!standard.empty() && standard[0] == '/');
  Check(standard.find("//") == std::string::npos && standard.find("/./") == std::string::npos);
  Check(platform::StandardizePath(standard) == standard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      VersionText(rest);
      break;
    case 1:
      RegisteredProduct(rest);
      break;
    default:
      PluginURL(rest);
      break;
  }
  return 0;
}
