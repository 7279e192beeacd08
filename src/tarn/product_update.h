#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace Tarn {

// Keys of ProductUpdate::properties. A record holds exactly these six.
inline constexpr char kSAPCode[] = "SAPCode";
inline constexpr char kCodexVersion[] = "CodexVersion";
inline constexpr char kBuildVersion[] = "BuildVersion";
inline constexpr char kBaseVersion[] = "BaseVersion";
inline constexpr char kPlatform[] = "Platform";
inline constexpr char kBuildGuid[] = "BuildGuid";

// One applicable Tarn update as the catalog wrapper read it from the Ostle library's answer.
// The wrapper (OstleWrapper) owns every record until its terminate(); everyone else, the
// DriverUpdateMap and the download and install pipelines, holds plain pointers to them. The
// pipelines set `downloaded` and `excluded`; nobody changes the identity values of a record once
// it is created, since the owner's pool and every map are keyed by them. Not thread-safe.
struct ProductUpdate {
  // The six keys above, each with the text read from the answer (empty when it was missing).
  std::map<std::string, std::string> properties;
  // Listed as a top-level product of the answer, not only as a dependency.
  bool isDriverProduct = false;
  // The first occurrence read had "toBeInstalled" with the text "true" exactly.
  bool toBeInstalled = false;
  // The media download of this update succeeded.
  bool downloaded = false;
  // The command-line filters exclude this update.
  bool excluded = false;

  // The value of `key`, or an empty text when the record has no such key.
  const std::string& property(const std::string& key) const {
    static const std::string kEmpty;
    auto it = properties.find(key);
    return it == properties.end() ? kEmpty : it->second;
  }
};

// What makes two records the same update: "SAPCode", "CodexVersion", "BuildVersion", "Platform"
// and "BaseVersion", compared byte for byte. "BuildGuid" and the flags play no part.
using ProductUpdateIdentity =
    std::tuple<std::string, std::string, std::string, std::string, std::string>;

inline ProductUpdateIdentity IdentityOf(const ProductUpdate& update) {
  return ProductUpdateIdentity(update.property(kSAPCode), update.property(kCodexVersion),
                               update.property(kBuildVersion), update.property(kPlatform),
                               update.property(kBaseVersion));
}

inline bool SameUpdate(const ProductUpdate& a, const ProductUpdate& b) {
  return IdentityOf(a) == IdentityOf(b);
}

// Orders record pointers by identity (bytes of the five values in the order above), so that a
// map keyed by it holds one entry per update whichever record object is looked up with.
struct ProductUpdateIdentityLess {
  bool operator()(const ProductUpdate* a, const ProductUpdate* b) const {
    // Field by field, so that the usual case, different product codes, looks up one value each.
    for (const char* key : {kSAPCode, kCodexVersion, kBuildVersion, kPlatform, kBaseVersion}) {
      const int order = a->property(key).compare(b->property(key));
      if (order != 0) return order < 0;
    }
    return false;
  }
};

// From the record of a driver product to the records of its dependencies, in the order the
// answer lists them (a dependency named twice in one product appears twice). Keys and values
// point into the OstleWrapper's pool and are valid until its terminate().
using DriverUpdateMap =
    std::map<ProductUpdate*, std::vector<ProductUpdate*>, ProductUpdateIdentityLess>;

}  // namespace Tarn
