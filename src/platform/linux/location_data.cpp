#include "platform/location_data.h"

#include <cstdint>
#include <cstring>
#include <set>

#include "platform/byte_reader.h"

// Bookmark data as the system writes it, decoded from its path-components entry. The bytes are
// little-endian:
//   header: "book", u32 total size, u32 version, u32 offset of the data area (header size);
//   data area: u32 offset of the first table of contents, then items, each u32 length, u32 type,
//   payload padded to 4 bytes (type 0x0101 a UTF-8 string, 0x0601 an array of u32 item offsets);
//   table of contents: u32 size, u32 0xfffffffe, u32 id, u32 next table offset (0: none),
//   u32 entry count, entries of u32 key, u32 item offset, u32 reserved.
// Offsets inside the data area are relative to its start. The path is "/" followed by the
// components of the array under key 0x1004 joined by "/". Every length and offset is checked
// against the bytes before it is used; components that are empty, ".", ".." or contain "/" or
// NUL make the bookmark unusable. Alias records are resolved only by the system's alias
// matching, which this system does not have.
namespace platform {

namespace {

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
    if (!InBounds(offset, 4, size_)) return false;
    out = Little32(bytes_ + offset);
    return true;
  }

  // The payload of the item at `offset`: its type, and where and how long its data is.
  bool item(size_t offset, uint32_t& type, size_t& dataOffset, size_t& dataLength) const {
    uint32_t length = 0;
    if (!u32(offset, length) || !u32(offset + 4, type)) return false;
    dataOffset = offset + 8;
    if (!InBounds(dataOffset, length, size_)) return false;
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

}  // namespace

bool ResolveBookmarkData(const unsigned char* bytes, size_t size, std::string& outPath) {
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

bool ResolveAliasRecord(const unsigned char* bytes, size_t size, std::string& outPath) {
  return false;
}

}  // namespace platform
