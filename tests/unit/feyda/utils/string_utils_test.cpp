#include "feyda/utils/string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>

#include "feyda/log_core/log_target_registry.h"
#include "support/recording_logger.h"

namespace feyda {
namespace {

TEST(IntToString, FormatsDecimal) {
  std::string out;
  EXPECT_TRUE(IntToString(INT_MIN, out));
  EXPECT_EQ("-2147483648", out);
  EXPECT_TRUE(Int64ToString(INT64_MAX, out));
  EXPECT_EQ("9223372036854775807", out);
  EXPECT_EQ("-7", IntToString(-7));
}

TEST(StringToInt, ReadsTheLeadingNumberAsAtoi) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"42", 42},
      {"  \t-17abc", -17},  // leading white space, a sign, and trailing text
      {"+8", 8},
      {"12.5", 12},
      {"abc", 0},  // no digits
      {"", 0},
      {"- 3", 0},  // the sign must touch the digits
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"99999999999999999999", INT_MAX},  // out of range clamps instead of wrapping
      {"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, StringToInt(c.text)) << '"' << c.text << '"';
}

TEST(CaseMapping, MapsAsciiLettersOnly) {
  EXPECT_EQ("osx10-64 macarm64", ToLower("OSX10-64 MacArm64"));
  EXPECT_EQ("MACUNIVERSAL_1", ToUpper("macUniversal_1"));
  // Bytes of UTF-8 text are not letters of the "C" locale and stay as they are.
  EXPECT_EQ("\xc3\x89t\xc3\xa9", ToLower("\xc3\x89T\xc3\xa9"));
}

TEST(CreateUUIDString, GivesDistinctCanonicalUpperCaseUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid;
    ASSERT_TRUE(CreateUUIDString(uuid));
    ASSERT_EQ(36u, uuid.size()) << uuid;
    for (size_t p = 0; p < uuid.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ('-', uuid[p]) << uuid;
      } else {
        EXPECT_TRUE((uuid[p] >= '0' && uuid[p] <= '9') || (uuid[p] >= 'A' && uuid[p] <= 'F'))
            << uuid;
      }
    }
    EXPECT_EQ('4', uuid[14]) << uuid;  // a random (version 4) UUID
    seen.insert(uuid);
  }
  EXPECT_EQ(100u, seen.size());
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* result;
  };
  const Case cases[] = {
      {"https://h/a/vyre.xml", "vyre.xml", "vyre_dependencyChannel.xml",
       "https://h/a/vyre_dependencyChannel.xml"},
      {"https://h/a/catalog", "vyre.xml", "x", "https://h/a/catalog"},  // nothing to replace
      {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not scanned again
      {"aaaa", "aa", "b", "bb"},     // matches do not overlap
      {"a.b.c", ".", "", "abc"},
      {"abc", "", "x", "abc"},  // an empty search text changes nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, ReplaceAll(c.text, c.what, c.with)) << c.text << " " << c.what;
  }
}

TEST(SplitString, KeepsEmptyPieces) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"1.2.", ".", {"1", "2", ""}},  // a trailing delimiter ends with an empty piece
      {".1..2", ".", {"", "1", "", "2"}},
      {"10", ".", {"10"}},
      {"", ".", {}},
      {"en_US,fr_FR", ",", {"en_US", "fr_FR"}},
      {"a::b", "::", {"a", "b"}},
      {"a.b", "", {"a.b"}},  // an empty delimiter does not split
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {"left over"};
    EXPECT_EQ(c.pieces.size(), SplitString(pieces, c.text, c.delimiter)) << c.text;
    EXPECT_EQ(c.pieces, pieces) << c.text;
  }
}

// The messages of the decoder, through a logger whose target keeps them.
kestrun_test::MemoryTarget& Base64Messages() {
  static kestrun_test::MemoryTarget* target = [] {
    static kestrun_test::MemoryTarget kept("StringUtilsTest", TRACE);
    RegisterTarget(&kept);
    return &kept;
  }();
  return *target;
}

TEST(DecodeBase64, DecodesLenientlyInGroupsOfFour) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"SGVsbG8sIHdvcmxkIQ==", true, "Hello, world!"},
      {"SGVs\nbG8s\r\nIHdv  cmxk\tIQ==\n", true, "Hello, world!"},  // over several lines
      {"SGVs-bG8=", true, "Hello"},                                 // "-" is skipped
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==QUJD", true, std::string("A") + "ABC"},  // decoding goes on after a padded group
      {"Q@==", true, std::string(1, '\x40')},        // "@" lies in "0".."z" and counts as 0
      {"AA\xc3\xa9==", true, std::string(1, '\0')},  // bytes above "z" are skipped
      {"_w==", true, std::string(1, '\x03')},        // "_" counts as 0, it is no URL-safe digit
      {" \n", true, ""},                             // nothing taken: no bytes, success
      {"QUJ", false, ""},                            // a final group of three
      {"QUJDR", false, ""},                          // a final group of one
      {"=QUJ", false, ""},                           // "=" first
      {"Q===", false, ""},                           // "=" second
      {"QU=D", false, ""},                           // "=" third without "=" fourth
      {"SGVsbG8", false, ""},                        // seven characters after skipping
  };
  for (const Case& c : cases) {
    unsigned char* bytes = nullptr;
    size_t length = 12345;
    bool ok = utilDecodeBase64Data(c.text, strlen(c.text), &bytes, &length, nullptr);
    std::unique_ptr<unsigned char[]> owned(bytes);
    ASSERT_EQ(c.ok, ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(nullptr, bytes) << c.text;
      EXPECT_EQ(12345u, length) << c.text;  // outputs untouched on failure
      continue;
    }
    EXPECT_EQ(c.bytes.size(), length) << c.text;
    if (c.bytes.empty()) {
      EXPECT_EQ(nullptr, bytes) << c.text;  // no buffer for no bytes
    } else {
      ASSERT_NE(nullptr, bytes) << c.text;
      EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(bytes), length)) << c.text;
    }
    std::vector<unsigned char> vector;
    EXPECT_TRUE(utilDecodeBase64Data(std::string(c.text), vector, nullptr)) << c.text;
    EXPECT_EQ(c.bytes, std::string(vector.begin(), vector.end())) << c.text;
  }
}

TEST(DecodeBase64, ReportsInvalidArgumentsAndBadText) {
  Logger logger("StringUtilsTest", "", "Zelvik", "Utilities", "Kestrun");
  kestrun_test::MemoryTarget& target = Base64Messages();
  target.messages.clear();

  size_t length = 7;
  unsigned char* bytes = nullptr;
  EXPECT_FALSE(utilDecodeBase64Data(nullptr, 4, &bytes, &length, &logger));
  EXPECT_FALSE(utilDecodeBase64Data("QUJD", 0, &bytes, &length, &logger));  // zero length
  EXPECT_FALSE(utilDecodeBase64Data("QUJ", 3, &bytes, &length, &logger));
  std::vector<unsigned char> kept = {1, 2};
  EXPECT_FALSE(utilDecodeBase64Data(std::string("QU=D"), kept, &logger));
  EXPECT_EQ(7u, length);
  EXPECT_EQ(nullptr, bytes);
  EXPECT_EQ((std::vector<unsigned char>{1, 2}), kept);

  ASSERT_EQ(4u, target.messages.size());
  const char* texts[] = {"Invalid arguments to utilDecodeBase64Data.",
                         "Invalid arguments to utilDecodeBase64Data.",
                         "Failed to decode from base 64.", "Failed to decode from base 64."};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(WARN, target.messages[i].level);
    EXPECT_EQ("StringUtils", target.messages[i].source);
    EXPECT_EQ(texts[i], target.messages[i].text);
  }

  // Only the text's zero byte ends it; the length is checked for zero and nothing else.
  EXPECT_TRUE(utilDecodeBase64Data("QUJD", 1, &bytes, &length, nullptr));
  std::unique_ptr<unsigned char[]> owned(bytes);
  EXPECT_EQ(3u, length);
  // Without a place for the bytes the length alone is reported.
  length = 0;
  EXPECT_TRUE(utilDecodeBase64Data("QUJD", 4, nullptr, &length, nullptr));
  EXPECT_EQ(3u, length);
}

TEST(RegexMatch, SearchesWithPerlSyntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool match;
  };
  const Case cases[] = {
      {"_stripped$", "PHSP_25_0_stripped", true, true},
      {"_stripped$", "PHSP_25_0_stripped_arm", true, false},
      {"_stripped_arm$", "PHSP_25_0_stripped_arm", true, true},
      {"_stripped$", "PHSP_25_0_STRIPPED", true, false},
      {"_stripped$", "PHSP_25_0_STRIPPED", false, true},  // case ignored unless asked for
      {"\\d{2}\\.\\d", "v 10.2", true, true},             // found anywhere, Perl classes
      {"(unclosed", "(unclosed", true, false},            // does not compile
      {"", "anything", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, RegexMatch(c.pattern, c.text, c.caseSensitive))
        << c.pattern << " on " << c.text;
  }
}

}  // namespace
}  // namespace feyda
