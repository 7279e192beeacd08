/*
 * Tests the switch to the console user's identity, the folder lookups by id and by token, the
 * Trash check and the system facts. Cases that depend on accounts or ids build a Machine and run
 * their body through RunInSandbox, where the machine's binds put temporary files in place of the
 * system ones. Such a body records mismatches in a Checks and returns its result as text, so the
 * test outside passes when it gets an empty string. The other cases run directly in the test
 * process.
 */
#include "feyda/utils/folder_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/mount_sandbox.h"

namespace feyda {
namespace {

using kestrun_test::Checks;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// A managed machine: alice (501) and bob (502) have accounts, and the console belongs to
// `consoleUid` (root when nobody is logged in). /Library, /Applications and /Users are the test's.
struct Machine {
  // The binds in spec name paths under this directory, so a test keeps its Machine alive for as
  // long as the sandbox runs.
  TempDir dir;
  SandboxSpec spec;
  explicit Machine(unsigned consoleUid) {
    // Missing parents are made too, so Users appears along with Users/alice.
    for (const char* folder : {"Library", "Applications", "Users/alice", "Users/bob"}) {
      std::filesystem::create_directories(dir / folder);
    }
    // The homes belong to their accounts, because a process that has switched to 501 must be able
    // to create folders such as Library/Logs in alice's home.
    chown((dir / "Users/alice").c_str(), 501, 20);
    chown((dir / "Users/bob").c_str(), 502, 20);
    WriteFile(dir / "passwd", kestrun_test::PasswdFile(
                                  {{"alice", 501, "/Users/alice"}, {"bob", 502, "/Users/bob"}}));
    // Each pair is a path as seen inside the sandbox and the file or folder that stands there. The
    // passwd file leads from a user id to a home, and the console file carries the id of the
    // logged-in user.
    spec.binds = {{"/Library", dir / "Library"},
                  {"/Applications", dir / "Applications"},
                  {"/Users", dir / "Users"},
                  {"/etc/passwd", dir / "passwd"},
                  {"/dev/console", kestrun_test::ConsoleFile(dir, consoleUid)}};
  }
};

// Opens a scope and leaves it early, the way a lookup that fails half-way does.
bool EarlyExit(uid_t& seen) {
  ConsoleUserScope scope;
  // The id is copied out while the scope is still open; after the return geteuid gives the
  // restored one.
  seen = geteuid();
  // Both returns leave with the scope open, so restoring the id is up to its destructor. With
  // alice at the console, seen is 501 and this return is taken.
  if (seen != 0) return false;
  return true;
}

TEST(ConsoleUserScope, SwitchesToTheConsoleUserAndBack) {
  Machine machine(501);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              {
                ConsoleUserScope outer;
                checks.ExpectEq(501u, geteuid(), "inside the scope");
                // The body starts as root, so the id to go back to is 0.
                checks.ExpectEq(0L, outer.savedUid(), "saved id");
                {
                  ConsoleUserScope inner;  // already the console user: changes nothing
                  // -1 marks a scope that switched nothing and so has nothing to undo.
                  checks.ExpectEq(-1L, inner.savedUid(), "nested scope");
                }
                // Had the inner scope restored root on its way out, the rest of the outer scope
                // would run as root, and this would see 0.
                checks.ExpectEq(501u, geteuid(), "after the nested scope");
              }
              checks.ExpectEq(0u, geteuid(), "after the scope");
              uid_t seen = 0;
              EarlyExit(seen);
              checks.ExpectEq(501u, seen, "early exit: inside");
              checks.ExpectEq(0u, geteuid(), "early exit: restored");
              return checks.result();
            }));
}

TEST(ConsoleUserScope, NobodyAtTheConsoleChangesNothing) {
  Machine machine(0);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              {
                ConsoleUserScope scope;
                // The answer is -1 and not 0, because 0 is a real saved id: the outer scope of the
                // test above reports it for root.
                checks.ExpectEq(-1L, scope.savedUid(), "no console user");
                checks.ExpectEq(0u, geteuid(), "still root");
              }
              std::string home9, home10;
              // With no console user to switch to, both lookups run as root and have to settle on
              // root's own home.
              checks.Expect(GetFolderPath(9, home9) && GetFolderPath(10, home10), "homes");
              checks.ExpectEq(home9, home10, "id 10 falls back to id 9: " + home10);
              checks.ExpectEq(std::string("/var/root"), home9, "root's home: " + home9);
              return checks.result();
            }));
}

TEST(ConsoleUserScope, AFailedSwitchChangesNothing) {
  // The console is alice's, so the scope wants id 501, which a process that has given up root for
  // good cannot take.
  Machine machine(501);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              // As bob for good, the process may not become alice.
              if (setresuid(502, 502, 502) != 0) return std::string("cannot become bob");
              {
                ConsoleUserScope scope;
                checks.ExpectEq(-1L, scope.savedUid(), "nothing to restore");
                checks.ExpectEq(502u, geteuid(), "still bob");
              }
              // The marker text shows that a failed lookup writes nothing. Giving bob's home
              // instead would be a wrong answer, since the console user is alice.
              std::string home = "untouched";
              checks.Expect(!GetUserDomainRootFolder(home) && home == "untouched",
                            "the lookup fails with the switch");
              return checks.result();
            }));
}

TEST(GetFolderPath, GivesTheTablesPaths) {
  Machine machine(501);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              struct Case {
                int id;
                const char* path;
              };
              // Paths are compared as exact text, so the ".." in id 17 and the trailing slash in
              // ids 17, 37 and 38 are part of what a caller gets. Code that appends to a path has
              // to allow for both forms.
              const Case cases[] = {
                  {0, "/Applications"},
                  {3, "/Library/Application Support"},
                  {9, "/Users/alice"},
                  {10, "/Users/alice"},
                  {13, "/Users/alice/Library/Application Support"},
                  {14, "/Users/Shared"},
                  {17, "/Library/Application Support/../LaunchAgents/"},
                  {18, "/tmp"},
                  {21, "/Library/Application Support/Corvane"},
                  {24, "/Users/alice/Library/Application Support/Corvane"},
                  {35, "/Library/Application Support/Corvane/Corvane Desktop Common"},
                  {36, "/Library/Application Support/Corvane/Corvane Desktop Common"},
                  {37, "/Applications/Utilities/Corvane Skyloom/"},
                  {38, "/Applications/Utilities/Corvane Skyloom/"},
                  {39, "/Library/Preferences"},
                  {40, "/Users/alice/Library/Preferences"},
                  {41, "/Users/alice/Library/Logs"},
                  {46, "/Library/Application Support/Corvane/Plexa"},
              };
              for (const Case& c : cases) {
                std::string path;
                checks.Expect(GetFolderPath(c.id, path), "id " + std::to_string(c.id));
                checks.ExpectEq(std::string(c.path), path,
                                "id " + std::to_string(c.id) + " gave " + path);
              }
              // These ids mix gaps between the table's entries with values far outside it on both
              // sides, and each must be refused with the output left alone.
              for (int id : {1, 4, 8, 12, 15, 48, -1, 1000}) {
                std::string path = "untouched";
                checks.Expect(!GetFolderPath(id, path) && path == "untouched",
                              "undefined id " + std::to_string(id));
              }
              // Standard folders are created; the user's belong to the user.
              struct stat info;
              // Machine makes Library empty, so this folder can only come from the lookups above.
              checks.Expect(stat("/Library/Application Support", &info) == 0, "created");
              // Alice's home starts empty as well. Owner 501 matters because of mode 0700: a
              // folder left in root's name would be closed to her.
              checks.Expect(stat("/Users/alice/Library/Logs", &info) == 0 && info.st_uid == 501 &&
                                (info.st_mode & 0777) == 0700,
                            "logs folder owned by alice with mode 0700");
              // Lookups in alice's home must not leave the process running as her.
              checks.ExpectEq(0u, geteuid(), "root again");
              std::string executable, folder;
              // Where the test program lies depends on the build, so ids 19 and 20 are checked
              // against each other: the first must be the second plus the program's name.
              checks.Expect(GetFolderPath(19, executable) && GetFolderPath(20, folder),
                            "executable");
              checks.ExpectEq(folder + "/unit_feyda_utils", executable, "executable path");
              return checks.result();
            }));
}

TEST(GetUserDomainRootFolder, ReadsTheConsoleUsersHome) {
  // Bob is the second entry in the passwd file, so an answer that just took the first account
  // would fail.
  Machine machine(502);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              std::string home;
              checks.Expect(GetUserDomainRootFolder(home), "lookup");
              checks.ExpectEq(std::string("/Users/bob"), home, "home: " + home);
              checks.ExpectEq(0u, geteuid(), "restored");
              return checks.result();
            }));
}

TEST(ExpandFolderTokens, ExpandsNestedTokens) {
  // The local-domain tokens name fixed paths and create nothing, so no sandbox is needed.
  struct Case {
    const char* text;
    const char* expanded;
  };
  // In "[[Temp]]" the outer brackets name no token and stay as text while the inner "[Temp]"
  // becomes /tmp, which gives "[/tmp]". An unknown name does not stop the tokens after it from
  // being expanded.
  const Case cases[] = {
      {"[CorvaneCommon]/Data", "/Library/Application Support/Corvane/Data"},
      {"[Temp]", "/tmp"},
      {"[FontsFolder]/x [Utilities]", "/Library/Fonts/x /Applications/Utilities"},
      {"[NotAToken]/x", "[NotAToken]/x"},  // unknown names stay
      {"[NotAToken][Temp]", "[NotAToken]/tmp"},
      {"[[Temp]]", "[/tmp]"},
      {"no tokens ]", "no tokens ]"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(ExpandFolderTokens(c.text, out)) << c.text;
    EXPECT_EQ(c.expanded, out) << c.text;
  }
  // Empty text returns false and also clears the output, unlike GetFolderPath, which leaves it
  // alone on failure.
  std::string out = "x";
  EXPECT_FALSE(ExpandFolderTokens("", out));
  EXPECT_EQ("", out);
  EXPECT_FALSE(ResolveFolderToken("temp", out));  // names are case-sensitive
}

TEST(ResolveFolderToken, UserTokensResolveAsTheConsoleUser) {
  Machine machine(501);
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              std::string out;
              // Expansion takes bracketed tokens inside longer text, while ResolveFolderToken
              // below takes one bare name without brackets.
              checks.Expect(ExpandFolderTokens("[UserCommon]/Corvane", out), "expand");
              checks.ExpectEq(std::string("/Users/alice/Library/Application Support/Corvane"), out,
                              out);
              checks.Expect(ResolveFolderToken("UserHome", out) && out == "/Users/alice", out);
              return checks.result();
            }));
}

TEST(IsInTrash, NeedsTheFolderSeparatorAfterTheTrash) {
  EXPECT_TRUE(IsInTrash("/Users/alice/.Trash/App.app"));
  // On other volumes the folder is called .Trashes and has a subfolder for each user id.
  EXPECT_TRUE(IsInTrash("/Volumes/Disk/.Trashes/501/App.app"));
  EXPECT_FALSE(IsInTrash("/Users/alice/.Trash"));
  EXPECT_FALSE(IsInTrash("/Applications/App.app"));
}

TEST(SystemFacts, DescribeTheVersion) {
  OSVersion version;
  // The version is filled in by hand, so both texts depend on these three numbers and not on the
  // running system.
  version.major = 13;
  version.minor = 6;
  version.patch = 1;
  std::string text;
  GetOSDescription(version, text);
  EXPECT_EQ("Mac OS 13.6.1", text);
  GetOSVersionString(version, text);
  EXPECT_EQ("13.6.1", text);
  // Starting from 0 makes a call that returns true without writing fail the check for 64;
  // translated below works the same way.
  int bitness = 0;
  EXPECT_TRUE(GetBitness(bitness));
  EXPECT_EQ(64, bitness);
  int translated = 0;
  EXPECT_TRUE(IsRunningTranslated(translated));
  EXPECT_EQ(1, translated);
}

}  // namespace
}  // namespace feyda
