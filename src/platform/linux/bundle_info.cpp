/*
 * Reads a bundle's property list and works out which processors its executable supports.
 * ReadBundleInfo loads Contents/Info.plist, copies the common keys, then hands the executable's
 * first bytes to ExecutableArchitecturesOf, which tells ELF, universal and single Mach-O files
 * apart by their magic numbers. A missing executable or an unknown format leaves fields empty
 * without failing the call; an empty bundle path or an unusable property list does fail it.
 */
#include "platform/bundle_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/byte_reader.h"
#include "platform/linux/executable_header.h"

namespace platform {

namespace {

constexpr uint32_t kMachMagic = 0xfeedface;
constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
// More images than this in one universal file means the bytes are something else (a Java class
// file shares the magic number).
constexpr uint32_t kMaxFatImages = 32;
// Enough for any universal header the program meets.
constexpr size_t kHeaderBytes = 4096;

// The machine field takes bytes 18 and 19, hence the minimum of 20, and byte 5 gives the byte
// order. The caller has already matched the magic number.
int ElfArchitecture(const unsigned char* bytes, size_t length) {
  if (length < 20) return 0;
  const bool little = bytes[5] == 1;
  const unsigned machine = little ? Little16(bytes + 18) : Big16(bytes + 18);
  switch (machine) {
    case 3:  // EM_386
      return kArchitectureI386;
    case 62:  // EM_X86_64
      return kArchitectureX86_64;
    case 183:  // EM_AARCH64
      return kArchitectureARM64;
    default:
      return 0;
  }
}

// `length` carries the buffer's capacity in and the number of bytes read out. A file shorter than
// the buffer is still a success.
bool ReadPrefix(const std::string& path, unsigned char* buffer, size_t& length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  length = done;
  return true;
}

}  // namespace

std::vector<int> ExecutableArchitecturesOf(const unsigned char* bytes, size_t length) {
  if (bytes == nullptr || length < 8) return {};
  if (bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
    const int architecture = ElfArchitecture(bytes, length);
    if (architecture == 0) return {};
    return {architecture};
  }
  const uint32_t big = Big32(bytes);
  if (big == kFatMagic || big == kFatMagic64) {
    const uint32_t count = Big32(bytes + 4);
    const size_t entrySize = big == kFatMagic ? 20 : 32;
    // A Java 8 class file has the value 52 here, its format version, so the cap rejects it.
    if (count == 0 || count > kMaxFatImages) return {};
    std::vector<int> out;
    for (uint32_t i = 0; i < count; ++i) {
      // With 20-byte entries the first two offsets are 8 and 28. One entry past the end discards
      // the whole list.
      const size_t offset = 8 + i * entrySize;
      if (!InBounds(offset, entrySize, length)) return {};
      out.push_back(static_cast<int>(Big32(bytes + offset)));
    }
    return out;
  }
  // A Mach-O header is written in its own processor's byte order, so both readings are tried: the
  // bytes cf fa ed fe match kMachMagic64 when read as little-endian.
  for (bool little : {true, false}) {
    const uint32_t magic = little ? Little32(bytes) : big;
    if (magic == kMachMagic || magic == kMachMagic64) {
      return {static_cast<int>(little ? Little32(bytes + 4) : Big32(bytes + 4))};
    }
  }
  return {};
}

bool ReadBundleInfo(const std::string& bundlePath, BundleInfo& out) {
  if (bundlePath.empty()) return false;
  BundleInfo info;
  info.bundlePath = bundlePath;
  if (!ReadPropertyListFile(bundlePath + "/Contents/Info.plist", info.infoDictionary) ||
      !info.infoDictionary.IsDictionary()) {
    return false;
  }
  auto text = [&info](const char* key) {
    const std::string* value = info.infoDictionary.FindString(key);
    return value != nullptr ? *value : std::string();
  };
  info.identifier = text("CFBundleIdentifier");
  info.version = text("CFBundleVersion");
  info.shortVersion = text("CFBundleShortVersionString");
  info.name = text("CFBundleName");
  info.displayName = text("CFBundleDisplayName");
  const std::string executable = text("CFBundleExecutable");
  // A name with a slash could lead out of the MacOS folder, so it is ignored.
  if (!executable.empty() && executable.find('/') == std::string::npos) {
    // Like the system, name the executable only when it is there.
    const std::string path = bundlePath + "/Contents/MacOS/" + executable;
    unsigned char header[kHeaderBytes];
    size_t length = sizeof header;
    if (access(path.c_str(), F_OK) == 0) {
      info.executablePath = path;
      if (ReadPrefix(path, header, length)) {
        info.executableArchitectures = ExecutableArchitecturesOf(header, length);
      }
    }
  }
  // Assigned last, so `out` is unchanged on failure.
  out = std::move(info);
  return true;
}

}  // namespace platform
