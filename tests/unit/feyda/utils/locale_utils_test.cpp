#include "feyda/utils/locale_utils.h"

#include <gtest/gtest.h>

#include "platform/system_info.h"

namespace feyda {
namespace {

TEST(LocaleCodeForLanguages, MapsPreferredLanguagesToProductLocales) {
  struct Case {
    std::vector<std::string> languages;
    const char* localeIdentifier;
    const char* code;
  };
  const Case cases[] = {
      {{"en-AU"}, "en_AU", "en_US"},       // by the part before "-"
      {{"zh-Hant-TW"}, "zh_TW", "zh_TW"},  // by the first 7 characters
      {{"zh-Hans-CN"}, "zh_CN", "zh_CN"},
      {{"zh-HK"}, "zh_HK", "zh_TW"},  // by the lower-case form
      {{"pt-PT"}, "pt_PT", "pt_BR"},
      {{"en-GB"}, "en_GB", "en_GB"},
      {{"fr-CA"}, "fr_CA", "fr_CA"},
      {{"es-419"}, "es_MX", "es_ES"},  // first 5 characters miss, then "es"
      {{"DE"}, "de_DE", "de_DE"},
      {{"nb_NO"}, "nb_NO", "nb_NO"},
      {{"he"}, "he_IL", "en_IL"},
      {{"ar"}, "ar_DZ", "fr_MA"},
      {{"ar"}, "ar_TN", "fr_MA"},
      {{"AR"}, "ar_MA", "fr_MA"},  // "ar" ignoring case
      {{"ar"}, "ar_EG", "en_AE"},
      {{"ar"}, "", "en_AE"},
      {{"xx", "ar", "fr"}, "ar_MA", "fr_MA"},        // the first language that maps decides
      {{"gd", "ga-IE", "ja-JP"}, "ja_JP", "ja_JP"},  // unsupported ones are passed over
      {{"gd", "ga-IE"}, "ga_IE", "en_US"},           // only unsupported languages
      {{}, "fr_FR", "en_US"},
      {{"he", "de"}, "", "en_IL"},
  };
  for (const Case& c : cases) {
    std::string languages;
    for (const std::string& l : c.languages) languages += l + " ";
    EXPECT_EQ(c.code, LocaleCodeForLanguages(c.languages, c.localeIdentifier))
        << languages << "/ " << c.localeIdentifier;
  }
}

TEST(LookUpLocaleCode, LeavesTheCodeOnAMiss) {
  std::string code = "unchanged";
  EXPECT_FALSE(LookUpLocaleCode("ga-IE", code));
  EXPECT_FALSE(LookUpLocaleCode("", code));
  EXPECT_EQ("unchanged", code);
  EXPECT_TRUE(LookUpLocaleCode("ZH-HK", code));
  EXPECT_EQ("zh_TW", code);
}

TEST(GetLocaleCode, AlwaysGivesACode) {
  std::string code;
  EXPECT_TRUE(GetLocaleCode(code));
  EXPECT_EQ(code,
            LocaleCodeForLanguages(platform::PreferredLanguages(), platform::LocaleIdentifier()));
}

}  // namespace
}  // namespace feyda
