// Feeds arbitrary bytes to the property-list parser, in either encoding, and walks what it accepts
// the way the program's readers do.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/property_list.h"

namespace {

size_t Walk(const platform::PropertyValue& value, int depth) {
  size_t count = 1 + value.text.size() % 2;
  for (const platform::PropertyValue& item : value.items) count += Walk(item, depth + 1);
  for (const auto& entry : value.entries) count += Walk(entry.second, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  platform::PropertyValue value;
  if (!platform::ParsePropertyList(bytes.data(), bytes.size(), value)) return 0;
  Walk(value, 0);
  value.FindString("CFBundleVersion");
  value.Find("AppleLanguages");
  return 0;
}
