#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/console_user.h"
#include "support/mount_sandbox.h"
#include "support/plist_writer.h"

namespace platform {
namespace {

using kestrun_test::Checks;
using kestrun_test::Plist;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// A machine whose console belongs to `consoleUid`, with alice (501) and root's home in /var/root.
struct Machine {
  // Holds the source of every bind in spec, so the Machine has to stay alive until RunInSandbox
  // returns.
  TempDir dir;
  SandboxSpec spec;
  explicit Machine(unsigned consoleUid) {
    // These three folders are bind sources, so they are made even for tests that write no property
    // list into them.
    std::filesystem::create_directories(dir / "System");
    std::filesystem::create_directories(dir / "Users/alice");
    std::filesystem::create_directories(dir / "private/var/root");
    WriteFile(dir / "passwd", kestrun_test::PasswdFile({{"alice", 501, "/Users/alice"}}));
    spec.binds = {{"/System", dir / "System"},
                  {"/Users", dir / "Users"},
                  {"/private", dir / "private"},
                  {"/etc/passwd", dir / "passwd"},
                  {"/dev/console", kestrun_test::ConsoleFile(dir, consoleUid)}};
    // The target is relative to the root: /var/root leads to /private/var/root, which is
    // private/var/root under dir.
    spec.links = {{"/var", "private/var"}};
  }
  void Version(const std::string& content) {
    WriteFile(dir / "System/Library/CoreServices/SystemVersion.plist", content);
  }
  // home is relative to dir and must name the real folder: root's is "private/var/root", because
  // /var exists only as a link inside the sandbox. The slash operator binds tighter than +, so the
  // suffix is appended to the joined path.
  void Preferences(const std::string& home, const std::string& content) {
    WriteFile(dir / home + "/Library/Preferences/.GlobalPreferences.plist", content);
  }
};

TEST(SystemVersion, ReadsProductVersionInEitherEncoding) {
  struct Case {
    std::string file;
    bool ok;
    // Expected values after the call; -1 stands for a variable that a failed read left alone.
    int major, minor, patch;
  };
  // Absent components count as 0: "14.2" gives 14, 2, 0 and "15" gives 15, 0, 0.
  const Case cases[] = {
      {Plist().Set("ProductVersion", "13.6.1").Xml(), true, 13, 6, 1},
      {Plist().Set("ProductVersion", "14.2").Set("ProductName", "macOS").Binary(), true, 14, 2, 0},
      {Plist().Set("ProductVersion", "15").Binary(), true, 15, 0, 0},
      {Plist().Set("ProductName", "macOS").Xml(), false, -1, -1, -1},  // no version
      {Plist().Set("ProductVersion", "fourteen").Xml(), false, -1, -1, -1},
      {"not a property list", false, -1, -1, -1},
      {"", false, -1, -1, -1},  // missing file
  };
  for (const Case& c : cases) {
    Machine machine(0);
    if (!c.file.empty()) machine.Version(c.file);
    EXPECT_EQ("",
              RunInSandbox(machine.spec,
                           [&c] {
                             // Starts at -1 because 0 is a valid component, so a failed call that
                             // zeroed its outputs would be noticed.
                             int major = -1, minor = -1, patch = -1;
                             Checks checks;
                             checks.ExpectEq(c.ok, SystemVersion(major, minor, patch), "result");
                             checks.Expect(major == c.major && minor == c.minor && patch == c.patch,
                                           "numbers " + std::to_string(major) + "." +
                                               std::to_string(minor) + "." + std::to_string(patch));
                             return checks.result();
                           }))
        << c.file;
  }
}

TEST(PreferredLanguages, ComeFromTheConsoleUsersGlobalPreferences) {
  Machine machine(501);
  machine.Preferences("Users/alice", Plist()
                                         .SetList("AppleLanguages", {"zh-Hant-TW", "en-AU"})
                                         .Set("AppleLocale", "zh_TW")
                                         .Binary());
  // A decoy: "de" would turn up if the lookup read the preferences of the process's own user,
  // root, instead of alice's.
  machine.Preferences("private/var/root", Plist().SetList("AppleLanguages", {"de"}).Xml());
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              checks.Expect(PreferredLanguages() == std::vector<std::string>{"zh-Hant-TW", "en-AU"},
                            "languages");
              checks.ExpectEq(std::string("zh_TW"), LocaleIdentifier(), "locale");
              return checks.result();
            }));
}

TEST(PreferredLanguages, WithoutAConsoleUserTheProcessOwnPreferencesCount) {
  // Owner 0 counts as no console user, so the lookup falls back to the home of the process,
  // /var/root.
  Machine machine(0);
  machine.Preferences("private/var/root", Plist().SetList("AppleLanguages", {"de"}).Xml());
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              checks.Expect(PreferredLanguages() == std::vector<std::string>{"de"}, "languages");
              // The file sets only AppleLanguages; a missing AppleLocale yields an empty string.
              checks.ExpectEq(std::string(), LocaleIdentifier(), "no locale");
              return checks.result();
            }));
}

TEST(PreferredLanguages, MissingOrMalformedPreferencesGiveNone) {
  // The last entry is a well-formed property list whose AppleLanguages is a plain string, so it
  // tests the value's type and not the parsing.
  const std::string files[] = {
      "",  // no file at all
      "garbage", Plist().Set("AppleLanguages", "en").Set("AppleLocale", "").Binary(),  // not a list
  };
  for (const std::string& file : files) {
    Machine machine(501);
    if (!file.empty()) machine.Preferences("Users/alice", file);
    EXPECT_EQ("", RunInSandbox(machine.spec,
                               [] {
                                 Checks checks;
                                 checks.Expect(PreferredLanguages().empty(), "no languages");
                                 checks.ExpectEq(std::string(), LocaleIdentifier(), "no locale");
                                 return checks.result();
                               }))
        << file;
  }
}

TEST(ConsoleUser, IsTheOwnerOfTheConsole) {
  struct Case {
    unsigned owner;
    bool found;
    // Compared only when found is true.
    const char* name;
  };
  const Case cases[] = {
      {501, true, "alice"},
      {0, false, ""},    // root at the console means nobody is logged in
      {777, false, ""},  // an owner without an account is nobody either
  };
  for (const Case& c : cases) {
    Machine machine(c.owner);
    EXPECT_EQ("",
              RunInSandbox(
                  machine.spec,
                  [&c] {
                    Checks checks;
                    ConsoleUserInfo user;
                    // A marker that shows a failed lookup leaves the name as the caller set it.
                    user.name = "untouched";
                    checks.ExpectEq(c.found, ConsoleUser(user), "found");
                    checks.ExpectEq(std::string(c.found ? c.name : "untouched"), user.name,
                                    user.name);
                    if (c.found) checks.ExpectEq(c.owner, user.uid, "uid");
                    std::string home;
                    // Home lookups by name do not depend on who owns the console, so the same
                    // answers are expected in all three cases.
                    checks.Expect(HomeFolderForUser("alice", home) && home == "/Users/alice", home);
                    checks.Expect(!HomeFolderForUser("nobody-here", home), "unknown user");
                    // Follows the process and not the console: it stays /var/root even when alice
                    // owns the console, and the link is not resolved to /private/var/root.
                    checks.Expect(HomeFolder(home) && home == "/var/root", "root's home " + home);
                    return checks.result();
                  }))
        << c.owner;
  }
}

// The accounts' entries are kept for the process, but not who holds the console: a run during
// which someone logs out (or in) sees it at its next question. A child made by fork, here given
// another account database, asks afresh.
TEST(ConsoleUser, IsAskedAgainAfterTheConsoleChangesHands) {
  Machine machine(501);
  std::string hostHome;
  HomeFolder(hostHome);  // kept by this process, which the sandbox's child is forked from
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              std::string rootHome;
              const bool rootFound = HomeFolder(rootHome);
              checks.Expect(rootFound && rootHome == "/var/root", "root's home " + rootHome);
              ConsoleUserInfo user;
              checks.Expect(ConsoleUser(user) && user.name == "alice", "alice first");
              checks.Expect(chown("/dev/console", 0, 0) == 0, "console given to root");
              user.name = "untouched";
              checks.Expect(!ConsoleUser(user) && user.name == "untouched", "nobody once she left");
              checks.Expect(chown("/dev/console", 501, 20) == 0, "console given back");
              checks.Expect(ConsoleUser(user) && user.name == "alice" && user.uid == 501,
                            "alice again");
              std::string home;
              for (int i = 0; i < 2; ++i) {
                checks.Expect(HomeFolderForUser("alice", home) && home == "/Users/alice", home);
                checks.Expect(!HomeFolderForUser("nobody-here", home), "unknown user");
              }
              return checks.result();
            }));
}

}  // namespace
}  // namespace platform
