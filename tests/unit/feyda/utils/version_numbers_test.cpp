#include "feyda/utils/version_numbers.h"

#include <gtest/gtest.h>

namespace feyda {
namespace {

std::string Text(const VersionNumbers& v) {
  std::string text;
  for (size_t i = 0; i < VersionNumbers::kCount; ++i) {
    text += (i ? "." : "") + std::to_string(v[i]);
  }
  return text;
}

TEST(ParseVersion, FillsOnlyThePositionsTheTextReaches) {
  struct Case {
    const char* text;
    VersionNumbers expected;  // parsed over 7.7.7.7.7
  };
  const Case cases[] = {
      {"10.2", {10, 2, 7, 7, 7}},
      {"1.2.3.4.5.6", {1, 2, 3, 4, 5}},  // a sixth number is ignored
      {"5.9.0", {5, 9, 0, 7, 7}},
      {"25.0.1b3", {25, 0, 1, 7, 7}},  // each piece gives its leading number
      {"1..3", {1, 0, 3, 7, 7}},       // an empty piece is 0
      {"4.", {4, 0, 7, 7, 7}},
      {"", {7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    VersionNumbers v(7, 7, 7, 7, 7);
    EXPECT_TRUE(ParseVersion(c.text, v));
    EXPECT_EQ(Text(c.expected), Text(v)) << '"' << c.text << '"';
  }
  EXPECT_EQ("0.0.0.0.0", Text(VersionNumbers()));
}

TEST(CompareVersions, FirstDifferingPositionDecidesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"10.0.0.0.0", "9.9.9.9.9", 1},  // numeric, not textual
      {"5.8.9", "5.9.0", -1},
      {"5.9.0", "5.9", 0},  // missing positions are the zeros they started as
      {"1.2.3.4.5", "1.2.3.4.6", -1},
      {"1.2.3.4.5.9", "1.2.3.4.5.1", 0},  // only five positions count
      {"2", "10", -1},
  };
  for (const Case& c : cases) {
    VersionNumbers a, b;
    ParseVersion(c.a, a);
    ParseVersion(c.b, b);
    EXPECT_EQ(c.result, CompareVersions(a, b)) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.result, CompareVersions(b, a)) << c.b << " vs " << c.a;
  }
  // The numbers are 64-bit, beyond what a parsed text can reach.
  EXPECT_EQ(1, CompareVersions(VersionNumbers(1LL << 40), VersionNumbers(1LL << 31)));
}

}  // namespace
}  // namespace feyda
