#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One value of a property list, with its children. Property lists come from outside (bundles,
// preference files, tool output), so every reader checks the type it expects.
struct PropertyValue {
  enum class Type { None, String, Integer, Real, Boolean, Data, Date, Array, Dictionary };

  Type type = Type::None;
  std::string text;  // String: the UTF-8 text; Data: the bytes
  int64_t integer = 0;
  double real = 0;  // Real; Date: seconds since 2001-01-01 00:00:00 UTC
  bool boolean = false;
  std::vector<PropertyValue> items;                            // Array
  std::vector<std::pair<std::string, PropertyValue>> entries;  // Dictionary, in file order

  bool IsDictionary() const { return type == Type::Dictionary; }
  bool IsArray() const { return type == Type::Array; }
  bool IsString() const { return type == Type::String; }

  // The value under `key` of a dictionary; null when this is not a dictionary or lacks the key.
  const PropertyValue* Find(const std::string& key) const;
  // The text under `key` when that value is a string; null otherwise.
  const std::string* FindString(const std::string& key) const;
};

// Parses a property list in the XML or the binary encoding. False, with `out` untouched, when the
// bytes are neither.
bool ParsePropertyList(const void* bytes, size_t length, PropertyValue& out);

// Reads and parses the property-list file at `path`. False, with `out` untouched, when it cannot be
// read or parsed.
bool ReadPropertyListFile(const std::string& path, PropertyValue& out);

}  // namespace platform
