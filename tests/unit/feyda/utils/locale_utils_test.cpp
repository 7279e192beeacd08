#include "feyda/utils/locale_utils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/mount_sandbox.h"
#include "support/plist_writer.h"

namespace feyda {
namespace {

TEST(LocaleCodeForLanguages, MapsPreferredLanguagesToProductLocales) {
  struct Case {
    std::vector<std::string> languages;
    // The identifier decides the region for Arabic: "ar" gives fr_MA with ar_DZ, ar_TN or ar_MA,
    // and en_AE with ar_EG or an empty identifier. It is no fallback for missing languages, as the
    // empty list with fr_FR still gives en_US.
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
    // The joined list serves only the failure message.
    for (const std::string& l : c.languages) languages += l + " ";
    EXPECT_EQ(c.code, LocaleCodeForLanguages(c.languages, c.localeIdentifier))
        << languages << "/ " << c.localeIdentifier;
  }
}

TEST(LookUpLocaleCode, LeavesTheCodeOnAMiss) {
  std::string code = "unchanged";
  EXPECT_FALSE(LookUpLocaleCode("ga-IE", code));
  EXPECT_FALSE(LookUpLocaleCode("", code));
  // One check covers both misses, since neither may write to the output.
  EXPECT_EQ("unchanged", code);
  EXPECT_TRUE(LookUpLocaleCode("ZH-HK", code));
  EXPECT_EQ("zh_TW", code);
}

// The code comes from the console user's own language preferences, read from the machine: root's
// preferences (the process's own) do not count while someone is logged in.
TEST(GetLocaleCode, ComesFromTheConsoleUsersPreferences) {
  using kestrun_test::Plist;
  struct Case {
    const char* what;
    std::string preferences;  // alice's .GlobalPreferences.plist; empty: none
    const char* code;
  };
  // The first case is stored as a binary property list and the second as XML, so both forms have
  // to be readable. In the second, "gd" is passed over, "ar" maps, and ar_MA turns it into fr_MA.
  const Case cases[] = {
      {"chinese first", Plist().SetList("AppleLanguages", {"zh-Hant-TW", "en-AU"}).Binary(),
       "zh_TW"},
      {"arabic in morocco",
       Plist().SetList("AppleLanguages", {"gd", "ar"}).Set("AppleLocale", "ar_MA").Xml(), "fr_MA"},
      {"no preferences", "", "en_US"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one case's preferences out of the next.
    kestrun_test::TempDir dir;
    std::filesystem::create_directories(dir / "Users/alice");
    std::filesystem::create_directories(dir / "private/var/root/Library/Preferences");
    // Without the file alice has no preferences at all, and the code must then be the default
    // en_US.
    if (!c.preferences.empty()) {
      kestrun_test::WriteFile(dir / "Users/alice/Library/Preferences/.GlobalPreferences.plist",
                              c.preferences);
    }
    // Root prefers German, so reading the wrong user's file would give de_DE, which no case
    // expects.
    kestrun_test::WriteFile(dir / "private/var/root/Library/Preferences/.GlobalPreferences.plist",
                            Plist().SetList("AppleLanguages", {"de"}).Xml());
    kestrun_test::WriteFile(dir / "passwd",
                            kestrun_test::PasswdFile({{"alice", 501, "/Users/alice"}}));
    kestrun_test::SandboxSpec spec;
    spec.binds = {{"/Users", dir / "Users"},
                  {"/private", dir / "private"},
                  {"/etc/passwd", dir / "passwd"},
                  {"/dev/console", kestrun_test::ConsoleFile(dir, 501)}};
    // With this link /var/root leads to the folder under private where root's preferences were
    // written.
    spec.links = {{"/var", "private/var"}};
    EXPECT_EQ("", kestrun_test::RunInSandbox(spec,
                                             [&c] {
                                               kestrun_test::Checks checks;
                                               std::string code = "unset";
                                               checks.ExpectEq(true, GetLocaleCode(code), "result");
                                               checks.ExpectEq(std::string(c.code), code, "code");
                                               return checks.result();
                                             }))
        << c.what;
  }
}

}  // namespace
}  // namespace feyda
