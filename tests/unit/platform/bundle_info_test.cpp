#include "platform/bundle_info.h"

#include <gtest/gtest.h>

#include "platform/linux/executable_header.h"
#include "support/mount_sandbox.h"
#include "support/plist_writer.h"

namespace platform {
namespace {

using kestrun_test::Plist;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// Writes the four bytes explicitly, so the result does not depend on the host's byte order:
// Word(7, true) gives 00 00 00 07 and Word(7, false) gives 07 00 00 00.
std::string Word(uint32_t value, bool big) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>(big ? value >> (24 - 8 * i) : value >> (8 * i));
  return out;
}

// A universal header listing `types`, without the images themselves.
std::string FatHeader(const std::vector<uint32_t>& types) {
  // Eight bytes of magic and count, then 20 bytes for each type, of which only the first four are
  // filled. Two types make 48 bytes, so the case cut to 40 bytes loses part of its second entry.
  std::string out = Word(0xcafebabe, true) + Word(static_cast<uint32_t>(types.size()), true);
  for (uint32_t type : types) out += Word(type, true) + std::string(16, '\0');
  return out;
}

std::string Elf(unsigned machine) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // "ELF" would be one.
  std::string out =
      "\x7f"
      "ELF";
  out += std::string("\x02\x01\x01", 3) + std::string(9, '\0');  // 64-bit, little-endian
  // The length is given because the text would otherwise end at its zero byte.
  out += std::string("\x03\x00", 2);                             // e_type
  // The machine number is stored low byte first: 183 becomes b7 00. With 16 bytes of
  // identification, two of type and two of machine, the 44 zeros bring the header to 64 bytes.
  out += static_cast<char>(machine & 0xff);
  out += static_cast<char>(machine >> 8);
  return out + std::string(44, '\0');
}

TEST(ExecutableArchitectures, ReadTheHeaderOfEachKindOfExecutable) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> architectures;
  };
  const Case cases[] = {
      {"thin x86-64", Word(0xfeedfacf, false) + Word(0x01000007, false), {kArchitectureX86_64}},
      {"thin arm64", Word(0xfeedfacf, false) + Word(0x0100000c, false), {kArchitectureARM64}},
      {"thin i386", Word(0xfeedface, false) + Word(7, false), {kArchitectureI386}},
      {"universal", FatHeader({0x01000007, 0x0100000c}), {kArchitectureX86_64, kArchitectureARM64}},
      {"ELF x86-64", Elf(62), {kArchitectureX86_64}},
      {"ELF aarch64", Elf(183), {kArchitectureARM64}},
      {"ELF other", Elf(40), {}},
      {"universal cut short", FatHeader({0x01000007, 0x0100000c}).substr(0, 40), {}},
      {"universal claiming thousands",
       Word(0xcafebabe, true) + Word(5000, true),
       {}},  // a class file
      {"text", "#!/bin/sh\necho hello\n", {}},
      {"too short", "\xcf\xfa", {}},
  };
  for (const Case& c : cases) {
    // The copy is exactly as long as the input, so a read past the end leaves the allocation,
    // where a memory checker can notice it.
    std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(c.architectures, ExecutableArchitecturesOf(exact.data(), exact.size())) << c.what;
  }
}

TEST(ReadBundleInfo, ReadsTheInformationDictionaryAndTheExecutable) {
  TempDir dir;
  WriteFile(dir / "Pellum.app/Contents/Info.plist",
            Plist()
                .Set("CFBundleIdentifier", "com.corvane.Pellum.Pro")
                .Set("CFBundleVersion", "23.008.20458")
                .Set("CFBundleShortVersionString", "23.008")
                .Set("CFBundleName", "Pellum")
                .Set("CFBundleExecutable", "Pellum")
                .Binary());
  WriteFile(dir / "Pellum.app/Contents/MacOS/Pellum", FatHeader({0x01000007, 0x0100000c}));
  // Names an executable that is never written to disk.
  WriteFile(dir / "Gone.app/Contents/Info.plist", Plist().Set("CFBundleExecutable", "Gone").Xml());
  // A well-formed property list whose root is an array, not the dictionary a bundle needs.
  WriteFile(dir / "Broken.app/Contents/Info.plist", "<plist><array/></plist>");

  BundleInfo info;
  ASSERT_TRUE(ReadBundleInfo(dir / "Pellum.app", info));
  EXPECT_EQ("com.corvane.Pellum.Pro", info.identifier);
  EXPECT_EQ("23.008.20458", info.version);
  EXPECT_EQ("23.008", info.shortVersion);
  EXPECT_EQ("Pellum", info.name);
  // The dictionary has no display name, and the field stays empty instead of borrowing
  // CFBundleName.
  EXPECT_EQ("", info.displayName);
  EXPECT_EQ(dir / "Pellum.app/Contents/MacOS/Pellum", info.executablePath);
  EXPECT_EQ((std::vector<int>{kArchitectureX86_64, kArchitectureARM64}),
            info.executableArchitectures);

  // An executable that is not there is not named.
  ASSERT_TRUE(ReadBundleInfo(dir / "Gone.app", info));
  EXPECT_EQ("", info.executablePath);
  EXPECT_TRUE(info.executableArchitectures.empty());

  // A failed read must leave the caller's structure as it was, both for a wrong root and for a
  // bundle that does not exist.
  info.identifier = "untouched";
  EXPECT_FALSE(ReadBundleInfo(dir / "Broken.app", info));
  EXPECT_FALSE(ReadBundleInfo(dir / "Missing.app", info));
  EXPECT_EQ("untouched", info.identifier);
}

}  // namespace
}  // namespace platform
