#include "platform/property_list.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/mount_sandbox.h"
#include "support/plist_writer.h"

namespace platform {
namespace {

using kestrun_test::Plist;
using kestrun_test::TempDir;

TEST(ParsePropertyList, KeepsTypesAndOrderInBothEncodings) {
  // Holds an integer, a boolean and data, so that a mixed-up type or order shows in the checks
  // below. SetNode hands the array to `source`, which frees it.
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_uint(7));
  plist_array_append_item(array, plist_new_bool(1));
  plist_array_append_item(array, plist_new_data("\x00\x01", 2));
  Plist source;
  source.Set("b", "text").SetNode("a", array).SetNode("r", plist_new_real(1.5));
  // One tree is written in both encodings, and each result must pass the same checks.
  for (const std::string& bytes : {source.Xml(), source.Binary()}) {
    PropertyValue value;
    ASSERT_TRUE(ParsePropertyList(bytes.data(), bytes.size(), value));
    ASSERT_TRUE(value.IsDictionary());
    ASSERT_NE(nullptr, value.FindString("b"));
    EXPECT_EQ("text", *value.FindString("b"));
    EXPECT_EQ(nullptr, value.FindString("a"));  // not a string
    const PropertyValue* list = value.Find("a");
    // All of this is checked before any item is indexed, since a failed ASSERT ends the test.
    ASSERT_TRUE(list != nullptr && list->IsArray() && list->items.size() == 3);
    EXPECT_EQ(7, list->items[0].integer);
    EXPECT_TRUE(list->items[1].boolean);
    // Data arrives in the text field with its zero byte. The explicit length keeps the expected
    // value from ending at that byte and being empty.
    EXPECT_EQ(std::string("\x00\x01", 2), list->items[2].text);
    EXPECT_EQ(1.5, value.Find("r")->real);
    EXPECT_EQ(nullptr, value.Find("missing"));
  }
}

TEST(ParsePropertyList, RefusesWhatIsNotAPropertyList) {
  // Covers empty input, text without any structure, XML that breaks off inside a dictionary, and a
  // binary signature followed by nonsense.
  const std::string inputs[] = {"", "plain text", "<plist><dict><key>a</key>", "bplist00garbage"};
  for (const std::string& input : inputs) {
    PropertyValue value;
    value.text = "untouched";
    EXPECT_FALSE(ParsePropertyList(input.data(), input.size(), value)) << input;
    EXPECT_EQ("untouched", value.text);
  }
}

// A binary list whose only key is the UTF-16 text "\u00e9\0b": the library aborts the process on
// such a key, so the list must be refused before the library walks it.
TEST(ParsePropertyList, RefusesKeysWithAZeroCharacter) {
  const unsigned char bytes[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02,
                                 0x63, 0x00, 0xe9, 0x00, 0x00, 0x00, 0x62, 0x51, 0x78, 0x08, 0x0b,
                                 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14};
  PropertyValue value;
  EXPECT_FALSE(ParsePropertyList(bytes, sizeof bytes, value));
  // The same list with an ordinary key ("\u00e9ab") parses.
  unsigned char fixed[sizeof bytes];
  memcpy(fixed, bytes, sizeof bytes);
  // Only this one byte differs from the refused list. That the result parses shows the zero
  // character to be the reason for the refusal, not some other defect in the handmade bytes.
  fixed[15] = 'a';
  ASSERT_TRUE(ParsePropertyList(fixed, sizeof fixed, value));
  EXPECT_EQ(1u, value.entries.size());
}

TEST(ReadPropertyListFile, ReadsRegularFilesOnly) {
  TempDir dir;
  kestrun_test::WriteFile(dir / "Info.plist", Plist().Set("k", "v").Binary());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  PropertyValue value;
  EXPECT_TRUE(ReadPropertyListFile(dir / "Info.plist", value));
  // A FIFO planted where a property list is expected neither blocks nor reads.
  EXPECT_FALSE(ReadPropertyListFile(dir / "fifo", value));
  // A folder can be opened for reading too, but it is not a regular file.
  EXPECT_FALSE(ReadPropertyListFile(dir.path(), value));
  EXPECT_FALSE(ReadPropertyListFile(dir / "missing", value));
}

}  // namespace
}  // namespace platform
