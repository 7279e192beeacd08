#pragma once

#include <string>
#include <vector>

#include "platform/property_list.h"

namespace platform {

// Processor types of an executable, as the executable's header gives them.
constexpr int kArchitectureI386 = 0x00000007;
constexpr int kArchitectureX86_64 = 0x01000007;
constexpr int kArchitectureARM64 = 0x0100000c;

// What the program reads from an application bundle.
struct BundleInfo {
  std::string bundlePath;      // as given
  std::string identifier;      // CFBundleIdentifier, empty when missing
  std::string version;         // CFBundleVersion
  std::string shortVersion;    // CFBundleShortVersionString
  std::string name;            // CFBundleName
  std::string displayName;     // CFBundleDisplayName
  std::string executablePath;  // the bundle's executable, empty when it names none
  std::vector<int>
      executableArchitectures;   // processor types of the executable, empty when unknown
  PropertyValue infoDictionary;  // the whole information dictionary
};

// Reads the bundle at `bundlePath`. False, with `out` untouched, when it has no readable
// information dictionary.
bool ReadBundleInfo(const std::string& bundlePath, BundleInfo& out);

}  // namespace platform
