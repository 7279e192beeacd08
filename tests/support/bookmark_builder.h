#pragma once

// Builds bookmark bytes of the layout the decoder reads, with the pieces a real bookmark holds
// around the path components (a volume path entry, a second table of contents), so that the
// decoder is tested on more than the one entry it needs.

#include <cstdint>
#include <string>
#include <vector>

namespace inventory_test {

class BookmarkBuilder {
 public:
  using Bytes = std::vector<unsigned char>;

  // Bytes of a bookmark whose path components are `components`.
  static Bytes Build(const std::vector<std::string>& components, bool secondToc = true) {
    Bytes data;
    put(data, 0);  // offset of the first table of contents, patched below
    std::vector<uint32_t> offsets;
    for (const std::string& c : components) offsets.push_back(item(data, 0x0101, c));
    std::string array;
    for (uint32_t o : offsets) array += u32(o);
    const uint32_t arrayOffset = item(data, 0x0601, array);
    const uint32_t volumeOffset = item(data, 0x0101, "/");
    uint32_t nextToc = 0;
    if (secondToc) {
      // A second table of contents that holds the path components; the first does not.
      nextToc = table(data, 2, {{0x1004, arrayOffset}}, 0);
    }
    std::vector<std::pair<uint32_t, uint32_t>> entries = {{0x2002, volumeOffset}};
    if (!secondToc) entries.push_back({0x1004, arrayOffset});
    const uint32_t firstToc = table(data, 1, entries, nextToc);
    patch(data, 0, firstToc);
    Bytes out = {'b', 'o', 'o', 'k'};
    const uint32_t headerSize = 48;
    put(out, headerSize + static_cast<uint32_t>(data.size()));
    put(out, 0x10040000);
    put(out, headerSize);
    out.resize(headerSize, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  static std::string Base64(const Bytes& bytes) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t n = uint32_t(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= bytes[i + 2];
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
  }

  // Base64 bookmark data of an absolute path.
  static std::string ForPath(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 1;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash > start) components.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return Base64(Build(components));
  }

  static void put(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  static void patch(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }

 private:
  static std::string u32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  }
  static uint32_t item(Bytes& data, uint32_t type, const std::string& payload) {
    const uint32_t offset = static_cast<uint32_t>(data.size());
    put(data, static_cast<uint32_t>(payload.size()));
    put(data, type);
    data.insert(data.end(), payload.begin(), payload.end());
    while (data.size() % 4 != 0) data.push_back(0);
    return offset;
  }
  static uint32_t table(Bytes& data, uint32_t id,
                        const std::vector<std::pair<uint32_t, uint32_t>>& entries, uint32_t next) {
    const uint32_t offset = static_cast<uint32_t>(data.size());
    put(data, static_cast<uint32_t>(20 - 4 + entries.size() * 12));
    put(data, 0xfffffffe);
    put(data, id);
    put(data, next);
    put(data, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
      put(data, e.first);
      put(data, e.second);
      put(data, 0);
    }
    return offset;
  }
};

}  // namespace inventory_test
