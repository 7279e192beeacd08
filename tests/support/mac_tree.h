#pragma once

// Application bundles and executables for a simulated Mac's file tree.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/file_tree.h"

namespace inventory_test {

constexpr uint32_t kX86_64 = 0x01000007;
constexpr uint32_t kArm64 = 0x0100000c;

// The header of a Mach-O executable for one architecture, or of a universal file for several.
inline std::string MachOHeader(const std::vector<uint32_t>& architectures) {
  std::string out;
  auto little = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto big = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  };
  if (architectures.size() == 1) {
    little(0xfeedfacf);
    little(architectures[0]);
    for (int i = 0; i < 6; ++i) little(0);
    return out;
  }
  big(0xcafebabe);
  big(static_cast<uint32_t>(architectures.size()));
  for (size_t i = 0; i < architectures.size(); ++i) {
    big(architectures[i]);
    big(0);
    big(static_cast<uint32_t>(4096 * (i + 1)));
    big(32);
    big(12);
  }
  return out;
}

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

struct BundleSpec {
  std::map<std::string, std::string> info;  // string keys of Info.plist
  std::vector<uint32_t> architectures;      // of Contents/MacOS/<CFBundleExecutable>
  bool editsPdf = false;
};

// Writes `bundle` (an absolute path inside the tree) with its Info.plist and executable.
inline void WriteBundle(const std::string& bundle, const BundleSpec& spec) {
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& entry : spec.info) {
    plist +=
        "<key>" + XmlEscape(entry.first) + "</key><string>" + XmlEscape(entry.second) + "</string>";
  }
  if (spec.editsPdf) {
    plist +=
        "<key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeExtensions</key>"
        "<array><string>pdf</string></array><key>CFBundleTypeRole</key><string>Editor</string>"
        "</dict></array>";
  }
  plist += "</dict></plist>\n";
  WriteFile(bundle + "/Contents/Info.plist", plist);
  auto executable = spec.info.find("CFBundleExecutable");
  if (executable != spec.info.end() && !spec.architectures.empty()) {
    WriteFile(bundle + "/Contents/MacOS/" + executable->second,
              MachOHeader(spec.architectures) + std::string(64, '\0'));
  }
}

}  // namespace inventory_test
