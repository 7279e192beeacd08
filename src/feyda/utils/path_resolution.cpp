#include "feyda/utils/path_resolution.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/string_utils.h"
#include "platform/byte_reader.h"

namespace feyda {

namespace {

constexpr int kSuccess = 0;
constexpr int kNotUsable = 10;

constexpr uint32_t kTocMagic = 0xfffffffe;
constexpr uint32_t kPathComponentsKey = 0x1004;
constexpr uint32_t kStringType = 0x0101;
constexpr uint32_t kArrayType = 0x0601;
// Bookmarks are small; these bound the walk however the bytes are crafted.
constexpr size_t kMaxTables = 64;
constexpr size_t kMaxComponents = 4096;

// A bounds-checked little-endian view of the data area.
class DataArea {
 public:
  DataArea(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

  bool u32(size_t offset, uint32_t& out) const {
    if (!platform::InBounds(offset, 4, size_)) return false;
    out = platform::Little32(bytes_ + offset);
    return true;
  }

  // The payload of the item at `offset`: its type, and where and how long its data is.
  bool item(size_t offset, uint32_t& type, size_t& dataOffset, size_t& dataLength) const {
    uint32_t length = 0;
    if (!u32(offset, length) || !u32(offset + 4, type)) return false;
    dataOffset = offset + 8;
    if (!platform::InBounds(dataOffset, length, size_)) return false;
    dataLength = length;
    return true;
  }

  const unsigned char* at(size_t offset) const { return bytes_ + offset; }

 private:
  const unsigned char* bytes_;
  size_t size_;
};

bool UsableComponent(const std::string& component) {
  if (component.empty() || component == "." || component == "..") return false;
  return component.find('/') == std::string::npos && component.find('\0') == std::string::npos;
}

bool PathComponentsOffset(const DataArea& data, uint32_t firstToc, uint32_t& outItem) {
  std::set<uint32_t> seen;
  for (uint32_t toc = firstToc; toc != 0 && seen.size() < kMaxTables;) {
    if (!seen.insert(toc).second) return false;  // a loop of tables
    uint32_t tocSize = 0, magic = 0, id = 0, next = 0, count = 0;
    if (!data.u32(toc, tocSize) || !data.u32(toc + 4, magic) || !data.u32(toc + 8, id) ||
        !data.u32(toc + 12, next) || !data.u32(toc + 16, count) || magic != kTocMagic) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const size_t entry = size_t(toc) + 20 + size_t(i) * 12;
      uint32_t key = 0, offset = 0;
      if (!data.u32(entry, key) || !data.u32(entry + 4, offset)) return false;
      if (key == kPathComponentsKey) {
        outItem = offset;
        return true;
      }
    }
    toc = next;
  }
  return false;
}

// The decoded location when the stored text is present: alias first, else bookmark.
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
  bool haveAlias = product.readProperty(aliasKey, alias) == kSuccess && !alias.empty();
  bool haveBookmark = false;
  if (!haveAlias) {
    haveBookmark = product.readProperty(bookmarkKey, bookmark) == kSuccess && !bookmark.empty();
  }
  location.stored = haveAlias || haveBookmark;
  if (haveAlias) {
    location.decoded = DecodeAliasData(alias, location.path);
  } else if (haveBookmark) {
    location.decoded = DecodeBookmarkData(bookmark, location.path);
  }
  if (location.decoded && location.path.empty()) location.decoded = false;
  return location;
}

bool Usable(const std::string& path) { return !IsInTrash(path) && PathExists(path); }

}  // namespace

bool DecodeAliasData(const std::string& text, std::string& outPath) { return false; }

bool DecodeBookmarkData(const std::string& text, std::string& outPath) {
  std::vector<unsigned char> bytes;
  if (text.empty() || !utilDecodeBase64Data(text, bytes, nullptr)) return false;
  return DecodeBookmarkBytes(bytes.data(), bytes.size(), outPath);
}

bool DecodeBookmarkBytes(const unsigned char* bytes, size_t size, std::string& outPath) {
  if (bytes == nullptr || size < 16 || std::memcmp(bytes, "book", 4) != 0) return false;
  const DataArea header(bytes, size);
  uint32_t total = 0, headerSize = 0;
  if (!header.u32(4, total) || !header.u32(12, headerSize)) return false;
  // The declared size may not exceed what is there; the data area lies between the two.
  if (total > size || headerSize < 16 || headerSize >= total) return false;
  const DataArea data(bytes + headerSize, total - headerSize);
  uint32_t firstToc = 0, itemOffset = 0;
  if (!data.u32(0, firstToc) || !PathComponentsOffset(data, firstToc, itemOffset)) return false;
  uint32_t type = 0;
  size_t arrayOffset = 0, arrayLength = 0;
  if (!data.item(itemOffset, type, arrayOffset, arrayLength) || type != kArrayType ||
      arrayLength % 4 != 0 || arrayLength / 4 > kMaxComponents) {
    return false;
  }
  std::string path;
  for (size_t i = 0; i < arrayLength / 4; ++i) {
    uint32_t componentOffset = 0;
    size_t textOffset = 0, textLength = 0;
    if (!data.u32(arrayOffset + i * 4, componentOffset) ||
        !data.item(componentOffset, type, textOffset, textLength) || type != kStringType) {
      return false;
    }
    const std::string component(reinterpret_cast<const char*>(data.at(textOffset)), textLength);
    if (!UsableComponent(component)) return false;
    path += "/";
    path += component;
  }
  outPath = path.empty() ? "/" : path;
  return true;
}

int ResolveInstallDir(InstalledProductProperties& product, std::string& out) {
  const StoredLocation install =
      ReadStoredLocation(product, "installDirAliasData", "installDirBookmarkData");
  if (!install.decoded) {
    if (install.stored) return kNotUsable;
    std::string plain;
    const int code = product.readProperty("InstallDir", plain);
    if (code != kSuccess) return code;
    // A folder that was moved to the Trash is not an installed product, however it is stored.
    if (!Usable(plain)) return kNotUsable;
    out = plain;
    return kSuccess;
  }
  if (!Usable(install.path)) return kNotUsable;
  const StoredLocation launch =
      ReadStoredLocation(product, "launchPathAliasData", "launchPathBookmarkData");
  if (launch.stored && !(launch.decoded && Usable(launch.path))) return kNotUsable;
  out = install.path;
  return kSuccess;
}

int ResolveLaunchPath(InstalledProductProperties& product, std::string& out) {
  const StoredLocation launch =
      ReadStoredLocation(product, "launchPathAliasData", "launchPathBookmarkData");
  if (!launch.decoded) {
    std::string plain;
    const int code = product.readLaunchPath(plain);
    if (code == kSuccess) out = plain;
    return code;
  }
  if (IsInTrash(launch.path)) return kNotUsable;
  out = launch.path;
  return kSuccess;
}

}  // namespace feyda
