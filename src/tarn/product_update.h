#pragma once

#include <map>
#include <string>
#include <vector>

namespace Tarn {

// One applicable Tarn update as the Ostle answer names it. `properties` holds exactly the keys
// "SAPCode", "CodexVersion", "BuildVersion", "BaseVersion", "Platform" and "BuildGuid". The Ostle
// wrapper owns every record; everyone else keeps pointers, valid until the wrapper terminates.
struct ProductUpdate {
  std::map<std::string, std::string> properties;
  bool isDriverProduct = false;  // appeared as a top-level product of the answer
  bool toBeInstalled = false;    // its "toBeInstalled" text was exactly "true"
  bool downloaded = false;       // its media were downloaded
  bool excluded = false;         // the command-line filters exclude it

  // The value of `key`, empty when missing.
  std::string property(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  }
};

// Orders records by identity: SAPCode, CodexVersion, BuildVersion, Platform and BaseVersion,
// byte for byte.
struct ProductUpdateIdentityLess {
  bool operator()(const ProductUpdate* a, const ProductUpdate* b) const {
    static const char* const keys[] = {"SAPCode", "CodexVersion", "BuildVersion", "Platform",
                                       "BaseVersion"};
    for (const char* key : keys) {
      const std::string x = a->property(key);
      const std::string y = b->property(key);
      if (x != y) return x < y;
    }
    return false;
  }
};

// A driver product's record to the records of its dependencies, in document order.
using DriverUpdateMap =
    std::map<ProductUpdate*, std::vector<ProductUpdate*>, ProductUpdateIdentityLess>;

}  // namespace Tarn
