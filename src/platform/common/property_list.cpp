#include "platform/property_list.h"

#include <plist/plist.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/file_reader.h"

namespace platform {

namespace {

// Property lists read by the program are small (bundle information, preferences, tool output);
// anything larger is not one of them and is refused before it is read.
constexpr off_t kMaxPropertyListBytes = 64 * 1024 * 1024;
// Nesting deeper than this is not a property list the program understands.
constexpr int kMaxDepth = 128;

uint64_t BigEndian(const unsigned char* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | p[i];
  return value;
}

// True when a binary property list holds a UTF-16 string with a zero character. The library
// aborts the process when it meets such a dictionary key, so these lists are refused before it
// parses them. Lists whose layout is broken are left to the library, which refuses them itself.
bool HasUtf16StringWithZero(const unsigned char* bytes, size_t length) {
  constexpr size_t kTrailerSize = 32;
  if (length < 8 + kTrailerSize || memcmp(bytes, "bplist00", 8) != 0) return false;
  const size_t end = length - kTrailerSize;
  const unsigned char* trailer = bytes + end;
  const size_t offsetSize = trailer[6];
  const uint64_t objects = BigEndian(trailer + 8, 8);
  const uint64_t table = BigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || table > end || objects > (end - table) / offsetSize) {
    return false;
  }
  for (uint64_t i = 0; i < objects; ++i) {
    const uint64_t at = BigEndian(bytes + table + i * offsetSize, offsetSize);
    if (at >= end || bytes[at] >> 4 != 0x6) continue;
    uint64_t count = bytes[at] & 0xf;
    uint64_t text = at + 1;
    if (count == 0xf) {
      // The length follows as an integer object: marker 0x1n, then 2^n big-endian bytes.
      if (text >= end || bytes[text] >> 4 != 0x1) continue;
      const size_t size = size_t{1} << (bytes[text] & 0xf);
      if (size > 8 || text + 1 + size > end) continue;
      count = BigEndian(bytes + text + 1, size);
      text += 1 + size;
    }
    if (text > end || count > (end - text) / 2) continue;
    for (uint64_t j = 0; j < count; ++j) {
      if (bytes[text + 2 * j] == 0 && bytes[text + 2 * j + 1] == 0) return true;
    }
  }
  return false;
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

bool Convert(plist_t node, int depth, PropertyValue& out) {
  if (node == nullptr || depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      // Read in place: the copying accessor aborts on a string with a zero character in it.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return false;
      out.type = PropertyValue::Type::String;
      out.text.assign(text, strnlen(text, static_cast<size_t>(length)));
      return true;
    }
    case PLIST_UINT:
    case PLIST_UID: {
      uint64_t value = 0;
      if (plist_get_node_type(node) == PLIST_UINT) {
        plist_get_uint_val(node, &value);
      } else {
        plist_get_uid_val(node, &value);
      }
      out.type = PropertyValue::Type::Integer;
      out.integer = static_cast<int64_t>(value);
      return true;
    }
    case PLIST_REAL:
      out.type = PropertyValue::Type::Real;
      plist_get_real_val(node, &out.real);
      return true;
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out.type = PropertyValue::Type::Boolean;
      out.boolean = value != 0;
      return true;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      out.type = PropertyValue::Type::Data;
      out.text.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      free(bytes);
      return true;
    }
    case PLIST_DATE: {
      int32_t seconds = 0;
      int32_t micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      out.type = PropertyValue::Type::Date;
      out.real = seconds + micros / 1e6;
      return true;
    }
    case PLIST_ARRAY: {
      out.type = PropertyValue::Type::Array;
      const uint32_t count = plist_array_get_size(node);
      out.items.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (!Convert(plist_array_get_item(node, i), depth + 1, out.items[i])) return false;
      }
      return true;
    }
    case PLIST_DICT: {
      out.type = PropertyValue::Type::Dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (iter == nullptr) return false;
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        if (key == nullptr) break;
        out.entries.emplace_back(key, PropertyValue());
        free(key);
        if (!Convert(value, depth + 1, out.entries.back().second)) {
          ok = false;
          break;
        }
      }
      free(iter);
      return ok;
    }
    default:
      return false;
  }
}

}  // namespace

const PropertyValue* PropertyValue::Find(const std::string& key) const {
  if (type != Type::Dictionary) return nullptr;
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const std::string* PropertyValue::FindString(const std::string& key) const {
  const PropertyValue* value = Find(key);
  return value != nullptr && value->type == Type::String ? &value->text : nullptr;
}

bool ParsePropertyList(const void* bytes, size_t length, PropertyValue& out) {
  if (bytes == nullptr || length == 0 || length > static_cast<size_t>(kMaxPropertyListBytes)) {
    return false;
  }
  if (HasUtf16StringWithZero(static_cast<const unsigned char*>(bytes), length)) return false;
  plist_t root = nullptr;
  plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
  if (root == nullptr) return false;
  std::unique_ptr<void, PlistFree> owner(root);
  PropertyValue value;
  if (!Convert(root, 0, value)) return false;
  out = std::move(value);
  return true;
}

bool ReadPropertyListFile(const std::string& path, PropertyValue& out) {
  std::string bytes;
  return ReadWholeFile(path, static_cast<uint64_t>(kMaxPropertyListBytes), bytes) == 0 &&
         ParsePropertyList(bytes.data(), bytes.size(), out);
}

}  // namespace platform
