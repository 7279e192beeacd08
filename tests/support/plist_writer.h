#pragma once

// Builds property-list files for the tests, in either encoding, with the real library.

#include <plist/plist.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrun_test {

// Owns a libplist tree.
class Plist {
 public:
  Plist() : node_(plist_new_dict()) {}
  ~Plist() { plist_free(node_); }
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;

  Plist& Set(const char* key, const std::string& value) {
    plist_dict_set_item(node_, key, plist_new_string(value.c_str()));
    return *this;
  }
  Plist& SetList(const char* key, const std::vector<std::string>& values) {
    plist_t array = plist_new_array();
    for (const std::string& value : values)
      plist_array_append_item(array, plist_new_string(value.c_str()));
    plist_dict_set_item(node_, key, array);
    return *this;
  }
  // Takes ownership of `node` (any libplist value).
  Plist& SetNode(const char* key, plist_t node) {
    plist_dict_set_item(node_, key, node);
    return *this;
  }

  std::string Binary() const {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node_, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    return out;
  }
  std::string Xml() const {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_xml(node_, &bytes, &length);
    std::string out(bytes, length);
    plist_to_xml_free(bytes);
    return out;
  }

 private:
  plist_t node_;
};

}  // namespace kestrun_test
