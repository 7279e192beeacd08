/*
 * Works out where an installed product lives from its stored properties. Both resolvers start with
 * ReadStoredLocation, which picks one stored text, decodes its Base64 and has the platform layer
 * turn the bytes into a path. Only when that yields no path is a plain property considered, under
 * different conditions in each resolver. Nothing is kept between calls, and `out` is written only
 * after the checks have passed.
 */
#include "feyda/utils/path_resolution.h"

#include <utility>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/string_utils.h"
#include "platform/location_data.h"

namespace feyda {

namespace {

constexpr int kSuccess = 0;
// Equals the status readProperty gives for a property that is not stored, so callers of the
// resolvers cannot tell the two cases apart.
constexpr int kNotUsable = 10;

// The decoded location when a stored text was read: the alias record when its read succeeds
// (an empty text included), else the bookmark data.
struct StoredLocation {
  bool stored = false;
  bool decoded = false;
  std::string path;
};

StoredLocation ReadStoredLocation(InstalledProductProperties& product, const char* aliasKey,
                                  const char* bookmarkKey) {
  StoredLocation location;
  std::string alias;
  std::string bookmark;
  // Any nonzero status counts as "not stored" here, a failed read included, and the status itself
  // is dropped.
  const bool haveAlias = product.readProperty(aliasKey, alias) == kSuccess;
  bool haveBookmark = false;
  if (!haveAlias) haveBookmark = product.readProperty(bookmarkKey, bookmark) == kSuccess;
  location.stored = haveAlias || haveBookmark;
  if (haveAlias) {
    location.decoded = DecodeAliasData(alias, location.path);
  } else if (haveBookmark) {
    location.decoded = DecodeBookmarkData(bookmark, location.path);
  }
  // `stored` stays true, so an empty path makes ResolveInstallDir return 10 but sends
  // ResolveLaunchPath to the plain property.
  if (location.decoded && location.path.empty()) location.decoded = false;
  return location;
}

bool Usable(const std::string& path) { return !IsInTrash(path) && PathExists(path); }

}  // namespace

bool DecodeAliasData(const std::string& text, std::string& outPath) {
  std::vector<unsigned char> bytes;
  if (text.empty() || !utilDecodeBase64Data(text, bytes, nullptr)) return false;
  return platform::ResolveAliasRecord(bytes.data(), bytes.size(), outPath);
}

bool DecodeBookmarkData(const std::string& text, std::string& outPath) {
  std::vector<unsigned char> bytes;
  if (text.empty() || !utilDecodeBase64Data(text, bytes, nullptr)) return false;
  return DecodeBookmarkBytes(bytes.data(), bytes.size(), outPath);
}

bool DecodeBookmarkBytes(const unsigned char* bytes, size_t size, std::string& outPath) {
  return platform::ResolveBookmarkData(bytes, size, outPath);
}

int ResolveInstallDir(InstalledProductProperties& product, std::string& out) {
  StoredLocation install =
      ReadStoredLocation(product, "installDirAliasData", "installDirBookmarkData");
  if (!install.decoded) {
    // No fallback to "InstallDir" here: that path could name a folder the product has since left.
    if (install.stored) return kNotUsable;
    std::string plain;
    const int code = product.readProperty("InstallDir", plain);
    if (code != kSuccess) return code;
    // The plain path is taken as stored: only its existence is checked. A folder moved to the
    // Trash is recognised through the decoded locations, which follow the folder there.
    if (!PathExists(plain)) return kNotUsable;
    out = std::move(plain);
    return kSuccess;
  }
  if (!Usable(install.path)) return kNotUsable;
  const StoredLocation launch =
      ReadStoredLocation(product, "launchPathAliasData", "launchPathBookmarkData");
  // A stored launch location can veto a good install folder: with the folder in place but the
  // launch path at "/Users/a/.Trash/App.app", the result is 10. With none stored, the folder alone
  // decides.
  if (launch.stored && !(launch.decoded && Usable(launch.path))) return kNotUsable;
  out = std::move(install.path);
  return kSuccess;
}

int ResolveLaunchPath(InstalledProductProperties& product, std::string& out) {
  const StoredLocation launch =
      ReadStoredLocation(product, "launchPathAliasData", "launchPathBookmarkData");
  // Unlike in ResolveInstallDir, a stored location that does not decode still falls back to the
  // plain property.
  if (!launch.decoded) {
    std::string plain;
    const int code = product.readLaunchPath(plain);
    if (code == kSuccess) out = std::move(plain);
    return code;
  }
  // Existence is not checked, so a successful result may name a path that is gone.
  if (IsInTrash(launch.path)) return kNotUsable;
  out = launch.path;
  return kSuccess;
}

}  // namespace feyda
