/*
 * Checks the file utilities against real files in temporary folders: path strings, link checks,
 * deletion, copying, renaming, bundle versions and the versions stored in dynamic libraries. Most
 * tests walk a table of cases and preset the output argument, so that a failing call can also be
 * seen to leave it alone. Tests that need fixed system paths such as /Users or /var run their body
 * through RunInSandbox, gather findings in a Checks object and compare its result text with the
 * empty string. The library tests build Mach-O bytes with Image and Universal, then hand them over
 * either as files to GetDynamicLibraryVersion or as memory to ReadThinLibraryVersion and
 * ReadUniversalLibraryVersion.
 */
#include "feyda/utils/file_utils.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "feyda/utils/file_utils_test_hooks.h"
#include "support/mount_sandbox.h"
#include "support/recording_logger.h"

namespace feyda {
namespace {

using kestrun_test::Checks;
using kestrun_test::ReadFile;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// Uses lstat, so a link counts as existing even when its target is missing, and a removed link
// counts as gone although its target remains. With stat, the checks that a link itself was deleted
// would look at the target instead.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// --- Path strings
// ----------------------------------------------------------------------------------

TEST(AppendPathComponent, JoinsWithOneSlashAndNothingElse) {
  struct Case {
    const char* path;
    const char* component;
    bool ok;
    const char* result;
  };
  // A component that is empty from the start fails, but "///" only becomes empty once its slashes
  // are dropped, and that still adds the separator. The slashes at the end of the path are kept as
  // they are: "/a/" serves as its own separator, and "/a//" with "b/" stays "/a//b/".
  const Case cases[] = {
      {"/a", "b", true, "/a/b"},
      {"/a/", "//b", true, "/a/b"},    // leading slashes of the component are dropped
      {"/a//", "b/", true, "/a//b/"},  // no other normalisation
      {"/a", "///", true, "/a/"},      // a component of only slashes adds just the separator
      {"", "b", false, ""},            // an empty path fails and stays empty
      {"/a", "", false, "/a"},         // so does an empty component
  };
  for (const Case& c : cases) {
    // The path is input and output at once, so each case works on its own copy.
    std::string path = c.path;
    EXPECT_EQ(c.ok, AppendPathComponent(path, c.component)) << c.path << " + " << c.component;
    EXPECT_EQ(c.result, path) << c.path << " + " << c.component;
  }
}

// The search ignores slashes: in "/a.d/b" the last dot lies in the folder name, so the result is
// "d/b". A caller that wants the extension of the last component alone must cut the path down
// first.
TEST(GetPathExtension, TakesTheTextAfterTheLastDotOfTheWholePath) {
  struct Case {
    const char* path;
    bool ok;
    const char* extension;
  };
  const Case cases[] = {
      {"/a/b.txt", true, "txt"}, {"/a/b.tar.gz", true, "gz"},
      {"/a.d/b", true, "d/b"},  // the dot of a folder name counts too
      {"/a/b.", true, ""},       {"/a/b", false, "untouched"},
      {"", false, "untouched"},
  };
  for (const Case& c : cases) {
    // The preset word separates two outcomes that would otherwise look alike: "/a/b." succeeds and
    // sets an empty extension, while "/a/b" fails and leaves the string as it was.
    std::string extension = "untouched";
    EXPECT_EQ(c.ok, GetPathExtension(c.path, extension)) << c.path;
    EXPECT_EQ(c.extension, extension) << c.path;
  }
}

// The string is replaced in place by its parent. A trailing slash does not count as a component,
// so "/a/b/" gives "/a", and the root is its own parent. The one departure from dirname is the
// empty path, which fails and stays empty where dirname would answer ".".
TEST(GetParentFolder, FollowsDirname) {
  struct Case {
    const char* path;
    bool ok;
    const char* parent;
  };
  const Case cases[] = {
      {"/a/b", true, "/a"}, {"/a/b/", true, "/a"}, {"/a", true, "/"},
      {"/", true, "/"},     {"a", true, "."},  // a bare name has the current folder as parent
      {"a//b", true, "a"},  {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(c.ok, GetParentFolder(path)) << c.path;
    EXPECT_EQ(c.parent, path) << c.path;
  }
}

TEST(PathStrings, NormaliseSlashesLikeThePlatform) {
  struct Case {
    const char* operation;
    const char* path;
    const char* argument;
    bool ok;
    const char* result;
  };
  // These functions tidy the whole path, unlike AppendPathComponent: joining "a//b" and "/c/"
  // gives "a/b/c", with the double slash and the trailing one gone. Failure leaves the path as it
  // was, as for an extension that contains a slash. A leading dot does not start an extension, so
  // ".hidden" keeps its name, and replacing an extension on a name without one simply adds it.
  const Case cases[] = {
      {"join", "/a/", "b", true, "/a/b"},
      {"join", "a//b", "/c/", true, "a/b/c"},
      {"removeLast", "/a/b/", "", true, "/a"},
      {"removeLast", "/a", "", true, "/"},
      {"removeLast", "a", "", true, ""},
      {"removeExtension", "/a/b.txt/", "", true, "/a/b"},
      {"removeExtension", "/a.d/b", "", true, "/a.d/b"},  // only the last component's
      {"removeExtension", "/a/.hidden", "", true, "/a/.hidden"},
      {"appendExtension", "/a/b/", "log", true, "/a/b.log"},
      {"appendExtension", "/a/b", "x/y", false, "/a/b"},
      {"appendExtension", "", "log", false, ""},
      {"replaceExtension", "/logs/Feyda.log", "trace", true, "/logs/Feyda.trace"},
      {"replaceExtension", "/logs/Feyda", "debug", true, "/logs/Feyda.debug"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    const std::string op = c.operation;
    // Exactly one of the comparisons below must match the operation's name. Otherwise no function
    // runs, and ok stays false with the path unchanged, which is also what the refusal cases
    // expect.
    bool ok = false;
    if (op == "join") ok = JoinPath(path, c.argument);
    if (op == "removeLast") ok = RemoveLastPathComponent(path);
    if (op == "removeExtension") ok = RemovePathExtension(path);
    if (op == "appendExtension") ok = AppendPathExtension(path, c.argument);
    if (op == "replaceExtension") ok = ReplacePathExtension(path, c.argument);
    EXPECT_EQ(c.ok, ok) << op << " " << c.path;
    EXPECT_EQ(c.result, path) << op << " " << c.path;
  }
}

TEST(PathStrings, FileNamesAreLastComponents) {
  std::string name = "untouched";
  EXPECT_TRUE(GetFileName("/a/b/", name));
  EXPECT_EQ("b", name);
  // The name still holds "b" from the call before, so the next check shows that a failed call does
  // not clear it.
  EXPECT_FALSE(GetFileName("", name));
  EXPECT_EQ("b", name);
  EXPECT_TRUE(IsBareFileName("Kestrun.log"));
  // A single slash anywhere is enough to make a name not bare, even one at the end with nothing
  // after it.
  EXPECT_FALSE(IsBareFileName("Logs/Kestrun.log"));
  EXPECT_FALSE(IsBareFileName("Logs/"));
  EXPECT_FALSE(IsBareFileName(""));
}

// --- Link checks
// -----------------------------------------------------------------------------------

TEST(CheckPathLinks, ReportsLinksInOrder) {
  TempDir dir;
  WriteFile(dir / "real/file", "x");
  WriteFile(dir / "real/shared", "x");
  // Both names now belong to one inode with a link count of two, so "shared" would be reported
  // just as "hard" is. "real/file" is left with a single name to serve as the plain case.
  ASSERT_EQ(0, link((dir / "real/shared").c_str(), (dir / "real/hard").c_str()));
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // real/file, and the next one, made in the top folder, leads to the real folder.
  ASSERT_EQ(0, symlink("file", (dir / "real/link").c_str()));
  ASSERT_EQ(0, symlink("real", (dir / "linked").c_str()));
  struct Case {
    std::string path;
    bool parents, hardLinks;
    int result;
  };
  // The results are 0 for nothing found, 1 when the path itself is a link, 2 when a parent is one
  // and 3 when the file has further hard links. They are looked for in the order 1, 3, 2:
  // "linked/hard" has both a linked parent and a second name, and gives 3. The two flags switch
  // off results 2 and 3, but nothing switches off 1, as "real/link//" with both flags false shows.
  const Case cases[] = {
      {dir / "real/file", true, true, 0},
      {dir / "real/missing", true, true, 0},
      {dir / "real/link", true, true, 1},
      {dir / "linked/link", true, true, 1},  // the path itself is looked at first
      {dir / "real/hard", true, true, 3},
      {dir / "real/hard", true, false, 0},
      {dir / "linked/hard", true, true, 3},  // hard links come before parents
      {dir / "linked/file", true, true, 2},
      {dir / "linked/file", false, true, 0},
      {dir / "real", true, true, 0},        // a folder's own link count is not a hard link
      {dir / "real/link/", true, true, 1},  // "dir/" is "dir": the link is not followed
      {dir / "real/link//", false, false, 1},
      {dir / "linked/file/", true, true, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, CheckPathLinks(c.path, c.parents, c.hardLinks)) << c.path;
  }
}

TEST(CheckPathLinks, StopsAtVar) {
  TempDir dir;
  WriteFile(dir / "private/var/log/file", "x");
  WriteFile(dir / "private/tmp/file", "x");
  SandboxSpec spec;
  spec.binds = {{"/private", dir / "private"}};
  // Both links lead into /private, as on macOS, so the two paths checked below differ only in the
  // name of the linked parent. That isolates the exception: /var gives 0 where the otherwise equal
  // /tmp gives 2.
  spec.links = {{"/var", "private/var"}, {"/tmp", "private/tmp"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              // /var itself is a link on the system and is not reported...
              checks.ExpectEq(0, CheckPathLinks("/var/log/file", true, true), "below /var");
              // ...but any other linked parent is.
              checks.ExpectEq(2, CheckPathLinks("/tmp/file", true, true), "below /tmp");
              return checks.result();
            }));
}

// --- Special paths and deletion ------------------------------------------------------------------

// A machine with alice at the console, whose /Applications and /Users are links (so only the list
// makes them special) and whose /Volumes is a separate mount.
struct SpecialMachine {
  // The spec names paths below this folder, so the two live in one object, which a test has to
  // keep until its sandbox run is over.
  TempDir dir;
  SandboxSpec spec;
  SpecialMachine() {
    WriteFile(dir / "Applications/Tool.app/file", "x");
    WriteFile(dir / "Users/alice/Documents/note", "x");
    WriteFile(dir / "Volumes/Disk/file", "x");
    // The user number here and the one given to ConsoleFile below must agree. Together they make
    // /Users/alice the home of the user at the console, which is what the deletion tests rely on.
    WriteFile(dir / "passwd", kestrun_test::PasswdFile({{"alice", 501, "/Users/alice"}}));
    spec.binds = {{"/Volumes", dir / "Volumes"},
                  {"/etc/passwd", dir / "passwd"},
                  {"/dev/console", kestrun_test::ConsoleFile(dir, 501)}};
    spec.links = {{"/Applications", dir / "Applications"}, {"/Users", dir / "Users"}};
  }
};

TEST(DeleteFolder, RefusesSpecialPaths) {
  SpecialMachine machine;
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              struct Case {
                const char* path;
                const char* kind;  // the special-path message's last words
              };
              const Case cases[] = {
                  {"/Applications", "System path"},
                  {"/Applications/", "System path"},  // the same folder, differently written
                  {"/Users", "System path"},
                  {"/Users/alice", "System path"},  // the console user's home
                  {"/Volumes", "Volume Root"},
              };
              for (const Case& c : cases) {
                kestrun_test::RecordingLogger logger;
                // The null logger keeps this call's messages out of the recording, so both
                // messages looked for below must come from DeleteFolder itself: first the kind of
                // special path, then the refusal. Each repeats the path as the caller wrote it, so
                // "/Applications/" keeps its slash.
                checks.Expect(IsSpecialPath(c.path, nullptr), std::string("special ") + c.path);
                checks.Expect(!DeleteFolder(c.path, &logger), std::string("deleted ") + c.path);
                checks.Expect(
                    logger.Has(40, "FileUtils",
                               std::string("Path ") + c.path + " is a special path: " + c.kind) &&
                        logger.Has(40, "FileUtils",
                                   std::string("Directory to delete: ") + c.path +
                                       " is a special path, skipping."),
                    std::string("messages for ") + c.path + ":\n" + logger.texts());
              }
              checks.Expect(!IsSpecialPath("/applications", nullptr), "case matters");
              checks.Expect(!IsSpecialPath("/Users/alice/Documents", nullptr), "below the home");
              checks.Expect(Exists("/Applications/Tool.app/file"), "applications kept");
              checks.Expect(Exists("/Users/alice/Documents/note"), "home kept");
              checks.Expect(Exists("/Volumes/Disk/file"), "volume kept");
              checks.Expect(!DeleteFolder("", nullptr), "empty path");
              kestrun_test::RecordingLogger logger;
              // An ordinary folder is deleted in the same sandbox, which shows that the refusals
              // above come from the paths being special and not from an environment where nothing
              // can be deleted. It runs last because it removes the note that was checked just
              // before.
              checks.Expect(DeleteFolder("/Users/alice/Documents", &logger), "ordinary folder");
              checks.Expect(!Exists("/Users/alice/Documents"), "ordinary folder gone");
              checks.Expect(logger.Has(30, "FileUtils",
                                       "Successfully deleted directory from path: "
                                       "/Users/alice/Documents. Recursive: 1"),
                            logger.texts());
              return checks.result();
            }));
}

// Every spelling of a protected folder names the same folder and is refused as that folder is.
TEST(DeleteFolder, RefusesEverySpellingOfAProtectedFolder) {
  SpecialMachine machine;
  EXPECT_EQ("", RunInSandbox(machine.spec, [] {
              Checks checks;
              // The spellings mix doubled slashes, "." and "..". For example
              // "/Users/alice/Documents/../../alice" goes up twice to /Users and then down to
              // alice, and "/../Users" is /Users because the root has no parent above it.
              const char* const spellings[] = {
                  "/Applications/",
                  "/./Applications",
                  "/Users/../Applications",
                  "//Applications//./",
                  "/Applications/Tool.app/..",
                  "/Users/alice/../alice",  // the console user's home
                  "/Users/alice/.",
                  "/Users/./alice/",
                  "/Users/alice/Documents/../../alice",
                  "/../Users",
              };
              for (const char* path : spellings) {
                kestrun_test::RecordingLogger logger;
                checks.Expect(IsSpecialPath(path, nullptr), std::string("special ") + path);
                checks.Expect(!DeleteFolder(path, &logger), std::string("deleted ") + path);
                checks.Expect(logger.Has(40, "FileUtils",
                                         std::string("Directory to delete: ") + path +
                                             " is a special path, skipping."),
                              std::string("messages for ") + path + ":\n" + logger.texts());
              }
              checks.Expect(Exists("/Applications/Tool.app/file"), "applications kept");
              checks.Expect(Exists("/Users/alice/Documents/note"), "home kept");
              // Below a protected folder is not protected, however it is written.
              checks.Expect(!IsSpecialPath("/Users/alice/Documents/.", nullptr), "below the home");
              // There is no bob on this machine, so the system itself would stop at that folder
              // with an error. The delete succeeds because "bob/.." is taken out of the path as
              // text before anything is looked up.
              checks.Expect(DeleteFolder("/Users/bob/../alice/Documents/", nullptr), "documents");
              checks.Expect(!Exists("/Users/alice/Documents"), "documents gone");
              return checks.result();
            }));
}

// A folder that no spelling rule catches (/private/var is /var, a link) is still recognised by
// its device and inode before anything is removed.
TEST(DeleteFolder, RefusesAProtectedFolderReachedUnderAnotherName) {
  TempDir dir;
  WriteFile(dir / "private/var/db/keep", "x");
  SandboxSpec spec;
  spec.binds = {{"/private", dir / "private"}};
  spec.links = {{"/var", "private/var"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              checks.Expect(!IsSpecialPath("/private/var", nullptr), "not a listed spelling");
              kestrun_test::RecordingLogger logger;
              // IsSpecialPath has just answered false for this path, so the refusal must come from
              // the later comparison with the protected folders themselves. That comparison has to
              // happen before the walk starts: the file below must still be there afterwards.
              checks.Expect(!DeleteFolder("/private/var", &logger), "deleted /private/var");
              checks.Expect(logger.Has(40, "FileUtils",
                                       "Directory to delete: /private/var is a special path, "
                                       "skipping."),
                            logger.texts());
              checks.Expect(Exists("/var/db/keep"), "kept");
              // The system's own link on the way is root's and is followed.
              checks.Expect(DeleteFolder("/var/db", nullptr), "below /var");
              // Checked under the real name, since /var/db and /private/var/db are the same folder
              // and the delete was asked for under the other one.
              checks.Expect(!Exists("/private/var/db"), "gone below /var");
              return checks.result();
            }));
}

// A link that a user put in place of a folder above the one to delete must not turn the delete
// elsewhere: root would otherwise empty what the link points to.
TEST(DeleteFolder, LinkAtAParentIsNotFollowed) {
  TempDir dir;
  WriteFile(dir / "precious/sub/file", "precious");
  WriteFile(dir / "home/real/sub/file", "x");
  // Giving a folder to another user needs root, and the assertion ends the test at once without
  // it. The ownership matters: everything below turns on whether a folder or a link belongs to
  // root.
  ASSERT_EQ(0, chown((dir / "home").c_str(), 501, 20));
  ASSERT_EQ(0, symlink((dir / "precious").c_str(), (dir / "home/by-user").c_str()));
  // Changes the owner of the link itself. With chown the call would follow the link and give away
  // the precious folder instead, leaving the link owned by root.
  ASSERT_EQ(0, lchown((dir / "home/by-user").c_str(), 501, 20));
  // Root's own link, but in a folder the user can change: just as untrustworthy.
  ASSERT_EQ(0, symlink((dir / "precious").c_str(), (dir / "home/by-root").c_str()));
  WriteFile(dir / "roots/sub/file", "x");
  ASSERT_EQ(0, symlink((dir / "roots").c_str(), (dir / "roots-link").c_str()));

  // The two links differ only in their owner, and both lie in a folder owned by user 501. Both are
  // refused, so root's ownership of the link is not enough: the folder that holds it counts as
  // well. The link "roots-link" further down meets both conditions and is followed.
  for (const char* link : {"home/by-user", "home/by-root"}) {
    const std::string path = dir / (std::string(link) + "/sub");
    kestrun_test::RecordingLogger logger;
    EXPECT_FALSE(DeleteFolder(path, &logger)) << path;
    EXPECT_TRUE(logger.Has(40, "FileUtils",
                           "Failed to remove file. Error: Too many levels of "
                           "symbolic links"))
        << logger.texts();
    int error = 0;
    EXPECT_FALSE(DeletePathNoFollow(path, &error)) << path;
    // ELOOP is the error whose text is "Too many levels of symbolic links", so this is the same
    // refusal as the one DeleteFolder logged above, here reported through the output argument.
    EXPECT_EQ(ELOOP, error) << path;
    EXPECT_EQ("precious", ReadFile(dir / "precious/sub/file")) << path;
  }
  // Root's link in root's own folder (as the system's /var and /tmp are) is followed.
  EXPECT_TRUE(DeleteFolder(dir / "roots-link/sub", nullptr));
  EXPECT_FALSE(Exists(dir / "roots/sub"));
  // Without the special-path check, "." and ".." are not guessed at.
  int error = 0;
  // A path ending in ".." is refused with EINVAL before anything is removed, whereas the doubled
  // and trailing slashes in the call further down do no harm. DeleteFolder accepts such dots
  // because it resolves them first.
  EXPECT_FALSE(DeletePathNoFollow(dir / "home/real/sub/..", &error));
  EXPECT_EQ(EINVAL, error);
  EXPECT_TRUE(Exists(dir / "home/real/sub/file"));
  EXPECT_TRUE(DeletePathNoFollow(dir / "home/real//sub/", &error));
  EXPECT_FALSE(Exists(dir / "home/real/sub"));
}

TEST(DeleteFolder, RemovesLinksWithoutFollowingThem) {
  TempDir dir;
  WriteFile(dir / "outside/keep", "precious");
  WriteFile(dir / "tree/a/b/file", "x");
  // One link to a folder sits deep in the tree, one to a file sits at its top, and a third stands
  // outside to be deleted directly. All lead to "outside", so a walk that followed even one of
  // them would lose the precious file.
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "tree/a/to-outside").c_str()));
  ASSERT_EQ(0, symlink((dir / "outside/keep").c_str(), (dir / "tree/to-file").c_str()));
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "top-link").c_str()));

  kestrun_test::RecordingLogger logger;
  EXPECT_TRUE(DeleteFolder(dir / "tree", &logger)) << logger.texts();
  EXPECT_FALSE(Exists(dir / "tree"));
  // A link given as the folder itself is removed as a link.
  EXPECT_TRUE(DeleteFolder(dir / "top-link", nullptr));
  EXPECT_FALSE(Exists(dir / "top-link"));
  EXPECT_EQ("precious", ReadFile(dir / "outside/keep"));

  // A missing folder is a failure here, with the system's error text in the log. DeleteFile
  // differs: it counts a missing path as success.
  EXPECT_FALSE(DeleteFolder(dir / "missing", &logger));
  EXPECT_TRUE(
      logger.Has(40, "FileUtils", "Failed to remove file. Error: No such file or directory"))
      << logger.texts();
}

// The hook below captures nothing, so it takes its paths from these two globals. They must be set
// before the hook is installed.
std::string g_swapTarget;
std::string g_swapAside;

TEST(DeleteFolder, FolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  TempDir dir;
  WriteFile(dir / "outside/keep", "precious");
  WriteFile(dir / "tree/swap/inner", "x");
  WriteFile(dir / "tree/other/file", "x");
  g_swapTarget = dir / "outside";
  g_swapAside = dir / "aside";
  // Just before the walk opens "swap", it is moved away and a link to the outside folder takes
  // its place: the moment a check-then-open walk would be fooled.
  SetDeleteWalkHookForTesting([](int dirFd, const char* name) {
    // The hook is called for other entries too and must leave those alone. For "swap" the two
    // calls have to come in this order, since the link can only take the name once the folder has
    // given it up. The target paths are absolute, so only the entry's own name is resolved against
    // the folder's descriptor.
    if (std::string(name) != "swap") return;
    renameat(dirFd, name, AT_FDCWD, g_swapAside.c_str());
    symlinkat(g_swapTarget.c_str(), dirFd, name);
  });
  const bool deleted = DeleteFolder(dir / "tree", nullptr);
  // The hook stays installed until it is replaced, so it is cleared before the first check.
  // Otherwise a later delete that met an entry called "swap" would run it with the paths of this
  // test.
  SetDeleteWalkHookForTesting(nullptr);
  // The delete is expected to succeed, not merely to stop: the walk finds a link where the folder
  // was, removes that link as an ordinary entry and goes on to empty the rest of the tree.
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ("precious", ReadFile(dir / "outside/keep"));
  EXPECT_TRUE(Exists(dir / "aside/inner"));  // moved away before the walk reached it
}

TEST(DeleteFile, RemovesFilesLinksAndEmptyFoldersOnly) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  WriteFile(dir / "full/file", "x");
  mkdir((dir / "empty").c_str(), 0755);
  // This link leads to the folder that is not empty. Deleting the link must succeed while the
  // folder behind it keeps its file, which the last check of the test confirms.
  symlink((dir / "full").c_str(), (dir / "link").c_str());
  EXPECT_TRUE(DeleteFile(dir / "missing"));
  for (const char* name : {"file", "empty", "link"}) {
    EXPECT_TRUE(DeleteFile(dir / name)) << name;
    EXPECT_FALSE(Exists(dir / name)) << name;
  }
  EXPECT_FALSE(DeleteFile(dir / "full"));
  EXPECT_TRUE(Exists(dir / "full/file"));
}

// --- Copies
// ----------------------------------------------------------------------------------------

TEST(CopyFile, HonoursOverwriteAndCreatesParents) {
  TempDir dir;
  WriteFile(dir / "source", "new");
  WriteFile(dir / "existing", "old");
  kestrun_test::RecordingLogger logger;

  // The refused copy comes first, while "existing" still holds its old content. Had the
  // overwriting copy run before it, the old text could no longer show that a refusal leaves the
  // destination alone.
  EXPECT_FALSE(CopyFile(dir / "source", dir / "existing", false, &logger));
  EXPECT_EQ("old", ReadFile(dir / "existing"));
  EXPECT_TRUE(logger.Has(50, "FileUtils",
                         "Error Failed to copy src file '" + (dir / "source") + "' to dst file '" +
                             (dir / "existing") + "'."))
      << logger.texts();

  EXPECT_TRUE(CopyFile(dir / "source", dir / "existing", true, &logger));
  EXPECT_EQ("new", ReadFile(dir / "existing"));
  // Overwriting the source with itself would delete it first: refused, the source kept.
  for (const std::string& itself : {dir / "source", dir / "./source", dir.path() + "//source"}) {
    // The second and third spellings differ from the source as text but name the same file, so
    // comparing the two strings as given would not catch them.
    EXPECT_FALSE(CopyFile(dir / "source", itself, true, nullptr)) << itself;
    EXPECT_EQ("new", ReadFile(dir / "source")) << itself;
  }
  EXPECT_TRUE(CopyFile(dir / "source", dir / "deep/er/copy", false, nullptr));
  EXPECT_EQ("new", ReadFile(dir / "deep/er/copy"));
}

TEST(CopyFile, CopiesFoldersWithTheirLinksAsLinks) {
  TempDir dir;
  WriteFile(dir / "outside", "outside");
  WriteFile(dir / "src/sub/file", "content");
  symlink((dir / "outside").c_str(), (dir / "src/link").c_str());
  EXPECT_TRUE(CopyFile(dir / "src", dir / "dst", false, nullptr));
  EXPECT_EQ("content", ReadFile(dir / "dst/sub/file"));
  EXPECT_TRUE(IsSymbolicLink(dir / "dst/link"));
  // A link planted where a file of the copy goes makes the copy fail instead of writing through.
  symlink((dir / "outside").c_str(), (dir / "planted").c_str());
  // The link's target exists, and overwriting is off. If the destination were opened through the
  // link, the content would land in "outside", which is why that file is read back afterwards.
  EXPECT_FALSE(CopyFile(dir / "src/sub/file", dir / "planted", false, nullptr));
  EXPECT_EQ("outside", ReadFile(dir / "outside"));
}

// Copying a file onto itself would empty it: every way of naming the source as the destination
// is refused and the source keeps its content.
TEST(CopyFileContents, RefusesToCopyAFileOntoItself) {
  TempDir dir;
  WriteFile(dir / "logs/Kestrun.log", "the log");
  ASSERT_EQ(0, symlink("Kestrun.log", (dir / "logs/to-log").c_str()));
  ASSERT_EQ(0, link((dir / "logs/Kestrun.log").c_str(), (dir / "logs/hard").c_str()));
  struct Case {
    std::string source, destination;
    bool skipLinkCheck;
  };
  // With skipLinkCheck true, the refusal cannot come from the link rules and has to come from
  // noticing that both paths are one file. The names alone do not tell: "logs/hard" and
  // "logs/Kestrun.log" share an inode without any link to resolve.
  const Case cases[] = {
      {dir / "logs/Kestrun.log", dir / "logs/Kestrun.log", false},
      {dir / "logs/Kestrun.log", dir / "logs/Kestrun.log", true},
      {dir / "logs/Kestrun.log", dir / "logs/./Kestrun.log", true},
      {dir / "logs/Kestrun.log", dir / "logs/to-log", true},   // through a link
      {dir / "logs/to-log", dir / "logs/Kestrun.log", false},  // the source is the link
      {dir / "logs/hard", dir / "logs/Kestrun.log", true},     // another hard link
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyFileContents(c.source, c.destination, c.skipLinkCheck))
        << c.source << " -> " << c.destination << " " << c.skipLinkCheck;
    // The return value alone would not be enough, because a copy that had opened the destination
    // for writing and then given up could already have emptied the log.
    EXPECT_EQ("the log", ReadFile(dir / "logs/Kestrun.log")) << c.source << " -> " << c.destination;
  }
}

TEST(CopyFileContents, AppliesTheLinkRules) {
  TempDir dir;
  WriteFile(dir / "source", "fresh content");
  WriteFile(dir / "victim", "victim");
  WriteFile(dir / "logs/shared", "shared");
  link((dir / "logs/shared").c_str(), (dir / "logs/hard").c_str());
  symlink((dir / "victim").c_str(), (dir / "logs/link").c_str());
  symlink((dir / "logs").c_str(), (dir / "linked-logs").c_str());

  // A link at the path is replaced by a regular file; what it pointed to is not touched.
  EXPECT_TRUE(CopyFileContents(dir / "source", dir / "logs/link", false));
  // Content alone would prove little, since text written through the link reads back the same from
  // logs/link. The type of the path and the untouched victim together show that the link was
  // replaced.
  EXPECT_FALSE(IsSymbolicLink(dir / "logs/link"));
  EXPECT_EQ("fresh content", ReadFile(dir / "logs/link"));
  EXPECT_EQ("victim", ReadFile(dir / "victim"));
  // A file with a second hard link, or one reached through a linked folder, is refused.
  EXPECT_FALSE(CopyFileContents(dir / "source", dir / "logs/hard", false));
  EXPECT_EQ("shared", ReadFile(dir / "logs/shared"));
  EXPECT_FALSE(CopyFileContents(dir / "source", dir / "linked-logs/new", false));
  // Looked up in the real folder, because a copy through the linked one would have put the new
  // file there.
  EXPECT_FALSE(Exists(dir / "logs/new"));
  // Existing content is replaced, not appended to; a missing source fails.
  WriteFile(dir / "logs/plain", "a much longer previous content");
  // The old content has 30 characters and the new one 13, so a copy that wrote over the start
  // without truncating would leave 17 old characters at the end.
  EXPECT_TRUE(CopyFileContents(dir / "source", dir / "logs/plain", false));
  EXPECT_EQ("fresh content", ReadFile(dir / "logs/plain"));
  EXPECT_FALSE(CopyFileContents(dir / "missing", dir / "logs/other", false));
}

// A FIFO planted at the destination in a folder someone else can write must not hang the copy.
TEST(CopyFileContents, RefusesAFifoAtTheDestinationWithoutBlocking) {
  TempDir dir;
  WriteFile(dir / "source", "content");
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for writing waits until someone opens it for reading. The copy therefore runs
  // on a thread of its own with a time limit, so that a blocking open becomes a failed test and
  // not a stuck one.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  auto copy =
      std::async(std::launch::async, [&] { return CopyFileContents(dir / "source", fifo); });
  if (copy.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open go on so that the test can end, and report the hang.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // Wait before closing: the reader has to stay open until the copy is done, or its write would
    // meet a pipe with no reader. The wait is needed in any case, as the destructor of a future
    // from std::async waits for its thread.
    copy.wait();
    close(reader);
    FAIL() << "CopyFileContents blocked on a FIFO";
  }
  EXPECT_FALSE(copy.get());
  struct stat info;
  // The destination must still be a FIFO, which shows that the copy neither removed it nor put a
  // regular file in its place.
  ASSERT_EQ(0, lstat(fifo.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(CopyFileContents, CopiesLargeFilesWhole) {
  TempDir dir;
  std::string content;
  // Gives 28890 bytes. Every line carries its own number, so a block that was lost, repeated or
  // written out of order would change the comparison and not just the length.
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\n";  // several blocks
  WriteFile(dir / "source", content);
  EXPECT_TRUE(CopyFileContents(dir / "source", dir / "copy", false));
  EXPECT_EQ(content, ReadFile(dir / "copy"));
}

// --- Other file operations
// ------------------------------------------------------------------------

TEST(RenamePath, ReportsTheError) {
  TempDir dir;
  WriteFile(dir / "from", "x");
  EXPECT_TRUE(RenamePath(dir / "from", dir / "to", nullptr));
  EXPECT_EQ("x", ReadFile(dir / "to"));
  kestrun_test::RecordingLogger logger;
  // The first rename has already moved "from" away, so this one fails with error 2. The log must
  // give the number, its text and both paths.
  EXPECT_FALSE(RenamePath(dir / "from", dir / "again", &logger));
  EXPECT_TRUE(logger.Has(50, "FileUtils",
                         "Failed to rename Error code (2:No such file or directory) the "
                         "directory from " +
                             (dir / "from") + " to " + (dir / "again") + "."))
      << logger.texts();
}

TEST(CreateFolder, CreatesMissingParentsAndReportsBlockers) {
  TempDir dir;
  EXPECT_TRUE(CreateFolder(dir / "a/b/c", nullptr));
  EXPECT_TRUE(FolderExists(dir / "a/b/c"));
  EXPECT_TRUE(CreateFolderTree(dir / "a/b/c"));  // existing folders are fine
  WriteFile(dir / "file", "x");
  kestrun_test::RecordingLogger logger;
  // The parent is a regular file, so no folder can be made below it.
  EXPECT_FALSE(CreateFolder(dir / "file/sub", &logger));
  EXPECT_TRUE(logger.Has(50, "FileUtils",
                         "Failed to create directory at path ex " + (dir / "file/sub") + " "))
      << logger.texts();
}

TEST(FileTests, ExistenceAndSize) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  symlink((dir / "file").c_str(), (dir / "link").c_str());
  symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
  // The flag starts as the opposite of what each call should set: true before the file, and false,
  // left from the file, before the folder. A call that forgot to set it would show.
  bool isFolder = true;
  EXPECT_TRUE(PathExistsIsFolder(dir / "file", isFolder));
  EXPECT_FALSE(isFolder);
  EXPECT_TRUE(PathExistsIsFolder(dir.path(), isFolder));
  EXPECT_TRUE(isFolder);
  EXPECT_TRUE(FileExists(dir / "link"));
  EXPECT_TRUE(IsSymbolicLink(dir / "dangling"));
  EXPECT_FALSE(PathExists(dir / "dangling"));  // links are followed
  EXPECT_TRUE(FolderExists(dir.path()));
  EXPECT_FALSE(FolderExists(dir / "file"));
  uint64_t size = 99;
  EXPECT_TRUE(GetFileSize(dir / "file", size));
  EXPECT_EQ(5u, size);
  // Set again because the successful call has overwritten it; the failing call must leave this
  // value in place.
  size = 99;
  EXPECT_FALSE(GetFileSize(dir / "missing", size));
  EXPECT_EQ(99u, size);
}

TEST(MountPoints, NonexistentPathsUseTheirParents) {
  TempDir dir;
  WriteFile(dir / "vol/file", "x");
  SandboxSpec spec;
  spec.binds = {{"/Volumes", dir / "vol"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              std::string mount = "untouched";
              // None of the folders after /Volumes exist, so the search climbs to the nearest one
              // that does and answers with its mount point. A relative path, further down, fails
              // and leaves the output as it was.
              checks.Expect(GetMountPoint("/Volumes/not/there/at/all", mount), "missing path");
              checks.ExpectEq(std::string("/Volumes"), mount, "mount of missing path: " + mount);
              checks.Expect(IsVolumeRoot("/Volumes"), "volume root");
              checks.Expect(!IsVolumeRoot("/Volumes/file"), "file on the volume");
              checks.Expect(IsVolumeRoot("/"), "root");
              mount = "untouched";
              checks.Expect(!GetMountPoint("relative/path", mount), "relative path");
              checks.ExpectEq(std::string("untouched"), mount, "relative path untouched");
              return checks.result();
            }));
}

TEST(TimeStrings, UseLocalTime) {
  std::string text;
  ASSERT_TRUE(GetTimestampString(text));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)"))) << text;
  // Yesterday, computed the same way the system's own clock gives it.
  std::string yesterday;
  // The clock is read on both sides of the call, and either day is accepted below. If midnight
  // passes in between, the two readings give different dates and the function may rightly return
  // either.
  const time_t before = time(nullptr) - 86400;
  ASSERT_TRUE(GetDateString(-1, yesterday));
  const time_t after = time(nullptr) - 86400;
  char expected[2][16];
  for (int i = 0; i < 2; ++i) {
    struct tm local;
    const time_t when = i == 0 ? before : after;
    localtime_r(&when, &local);
    strftime(expected[i], sizeof expected[i], "%Y-%m-%d", &local);
  }
  EXPECT_TRUE(yesterday == expected[0] || yesterday == expected[1]) << yesterday;
}

// --- Bundle versions
// -------------------------------------------------------------------------------

std::string BinaryPlist(const char* key, const char* value) {
  // The dictionary takes ownership of the string node put into it, so freeing the dictionary frees
  // both. The serialised bytes are a separate allocation with its own release function, and they
  // are copied into the result first because they may contain zero bytes and come with a length.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, key, plist_new_string(value));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return out;
}

TEST(GetBundleVersion, ReadsTheShortVersionFromXmlAndBinaryLists) {
  TempDir dir;
  WriteFile(dir / "Xml.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>5.3</string></dict></plist>");
  WriteFile(dir / "Binary.app/Contents/Info.plist",
            BinaryPlist("CFBundleShortVersionString", "23.008.20458"));
  // This list has only CFBundleVersion, and the expected failure shows that it is not taken in
  // place of the short version string.
  WriteFile(dir / "NoKey.app/Contents/Info.plist", BinaryPlist("CFBundleVersion", "1"));
  WriteFile(dir / "Array.app/Contents/Info.plist",
            "<plist version=\"1.0\"><array><string>5.3</string></array></plist>");
  WriteFile(dir / "Garbage.app/Contents/Info.plist", "not a property list");
  struct Case {
    const char* bundle;
    bool ok;
    const char* version;
  };
  const Case cases[] = {
      {"Xml.app", true, "5.3"},
      {"Binary.app", true, "23.008.20458"},
      {"NoKey.app", false, "untouched"},
      {"Array.app", false, "untouched"},
      {"Garbage.app", false, "untouched"},
      {"Missing.app", false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string version = "untouched";
    EXPECT_EQ(c.ok, GetBundleVersion(dir / c.bundle, version)) << c.bundle;
    EXPECT_EQ(c.version, version) << c.bundle;
  }
  // The bundle path may end with a slash.
  std::string version;
  EXPECT_TRUE(GetBundleVersion(dir / "Xml.app/", version));
}

}  // namespace
}  // namespace feyda

// --- Dynamic library versions
// ----------------------------------------------------------------------

namespace feyda {
namespace {

// Writes four bytes in the chosen byte order, lengthening the string with zero bytes when needed
// and never shortening it. The value 0x01000007 becomes 07 00 00 01, or 01 00 00 07 with big set.
// Fields that the builders below never write are therefore zero, and an existing field can be
// overwritten in a finished image.
void Put32(std::string& bytes, size_t at, uint32_t value, bool big = false) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<char>(big ? value >> (24 - 8 * i) : value >> (8 * i));
  }
}
// Little-endian only, with the low half first. The Mach-O images use it for their 64-bit fields;
// the universal header written here has 32-bit fields alone.
void Put64(std::string& bytes, size_t at, uint64_t value) {
  Put32(bytes, at, static_cast<uint32_t>(value));
  Put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}
// Segment and section names are fixed fields of 16 bytes, filled up with zeros. "__info_plist"
// takes 12 and is followed by four zeros, while a name of 16 or more characters fills the field
// and leaves no terminator.
void PutName(std::string& bytes, size_t at, const char* name) {
  if (bytes.size() < at + 16) bytes.resize(at + 16);
  for (size_t i = 0; i < 16; ++i) bytes[at + i] = i < strlen(name) ? name[i] : '\0';
}

// Holds CFBundleVersion, the key the library tests rely on, while the bundle tests above read
// CFBundleShortVersionString. The version goes into the XML unescaped, so it must not contain
// markup characters.
std::string InfoPlist(const char* version) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleVersion</key><string>") +
         version + "</string></dict></plist>";
}

// Offsets of the fields a test may falsify, inside an image built by Image().
struct ImageLayout {
  // The command count has a fixed place in the 64-bit header. The other two offsets depend on the
  // commands that come before them and mean nothing until Image has filled them in.
  size_t commandCount = 16;
  size_t textCommand = 0;   // start of the "__TEXT" segment command
  size_t plistSection = 0;  // start of the "__info_plist" section entry
};

// A 64-bit Mach-O image: a UUID command, a "__DATA" segment without sections, then a "__TEXT"
// segment with "__text" and `section` (whose bytes are `plist`), then the bytes themselves.
std::string Image(const std::string& plist, uint32_t magic = 0xfeedfacf,
                  const char* section = "__info_plist", ImageLayout* layout = nullptr) {
  // With the sizes used here, the header takes bytes 0 to 31, the UUID command starts at 32,
  // "__DATA" at 56 and "__TEXT" at 128. Its two section entries start at 200 and 280, and the
  // commands end at 360, where the plist begins.
  std::string bytes;
  Put32(bytes, 0, magic);
  Put32(bytes, 4, 0x01000007);
  Put32(bytes, 12, 6);  // MH_DYLIB
  Put32(bytes, 16, 3);
  size_t at = 32;
  Put32(bytes, at, 0x1b);  // LC_UUID
  Put32(bytes, at + 4, 24);
  at += 24;
  Put32(bytes, at, 0x19);
  Put32(bytes, at + 4, 72);
  PutName(bytes, at + 8, "__DATA");
  at += 72;
  const size_t text = at;
  // A segment command is 72 bytes and each section entry that follows it 80, so "__TEXT" takes
  // 232. Its own size field below must say the same, since a reader uses it to find the next
  // command.
  const size_t commandsEnd = text + 72 + 2 * 80;
  Put32(bytes, text, 0x19);
  Put32(bytes, text + 4, 72 + 2 * 80);
  PutName(bytes, text + 8, "__TEXT");
  // The number of sections sits 64 bytes into a segment command. For "__DATA" it is never written
  // and so stays zero, which makes that segment one without sections.
  Put32(bytes, text + 64, 2);
  PutName(bytes, text + 72, "__text");
  PutName(bytes, text + 88, "__TEXT");
  const size_t entry = text + 72 + 80;
  PutName(bytes, entry, section);
  PutName(bytes, entry + 16, "__TEXT");
  // The section's size is a 64-bit field, and its offset, counted from the start of the image, is
  // a 32-bit one. The offset remains right inside a universal file only because it is taken from
  // the image and not from the file.
  Put64(bytes, entry + 40, plist.size());
  Put32(bytes, entry + 48, static_cast<uint32_t>(commandsEnd));
  Put32(bytes, 20, static_cast<uint32_t>(commandsEnd - 32));
  // The last section entry has only been written as far as byte 332 of 360. Without this padding
  // the plist would start too early and no longer match the offset stored for it.
  bytes.resize(commandsEnd);
  bytes += plist;
  if (layout != nullptr) {
    layout->textCommand = text;
    layout->plistSection = entry;
  }
  return bytes;
}

// A universal file with one image per architecture, each at a 4096-byte boundary.
std::string Universal(const std::vector<std::string>& images) {
  // The header of a universal file is big-endian, although the images inside are little-endian. It
  // has 8 bytes, then 20 for each image with its offset at 8, its size at 12 and its alignment at
  // 16, given as a power of two: 12 means 4096. Since the first image always starts at 4096, the
  // header has room for at most 204 entries.
  std::string bytes;
  Put32(bytes, 0, 0xcafebabe, true);
  Put32(bytes, 4, static_cast<uint32_t>(images.size()), true);
  size_t offset = 4096;
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t entry = 8 + 20 * i;
    Put32(bytes, entry, i == 0 ? 0x01000007 : 0x0100000c, true);
    Put32(bytes, entry + 8, static_cast<uint32_t>(offset), true);
    Put32(bytes, entry + 12, static_cast<uint32_t>(images[i].size()), true);
    Put32(bytes, entry + 16, 12, true);
    bytes.resize(offset);
    bytes += images[i];
    // Rounds up to the next multiple of 4096. An image of 5000 bytes at 4096 ends at 9096, so the
    // next one starts at 12288; an end that is already a multiple stays as it is. The resize in
    // the next round fills the gap with zeros.
    offset = (bytes.size() + 4095) / 4096 * 4096;
  }
  return bytes;
}

// Points into the string's own storage, so the string must stay alive and unchanged while the
// pointer is in use.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Prints every part, including those the version text did not give: "1.2.3" comes out as
// "1.2.3.0.0". The expected values in the tables below are written in this full form.
std::string Text(const VersionNumbers& v) {
  std::string out;
  for (size_t i = 0; i < VersionNumbers::kCount; ++i) {
    out += (i ? "." : "") + std::to_string(v[i]);
  }
  return out;
}

TEST(GetDynamicLibraryVersion, ReadsThinUniversalAndElfLibraries) {
  TempDir dir;
  WriteFile(dir / "thin.dylib", Image(InfoPlist("23.1.0.112")));
  // The two images carry different versions, so reading the second one instead of the first would
  // be noticed.
  WriteFile(dir / "universal.dylib",
            Universal({Image(InfoPlist("1.2.3")), Image(InfoPlist("9.9.9"))}));
  struct Case {
    std::string path;
    const char* version;
  };
  const Case cases[] = {
      {dir / "thin.dylib", "23.1.0.112.0"},
      {dir / "universal.dylib", "1.2.3.0.0"},  // the first architecture only
      {KESTRUN_BUILD_DIR "/tests/unit/feyda/utils/fixtures/info_plist_library/"
                         "libinfo_plist_library.so",
       "4.5.6.7.0"},
  };
  for (const Case& c : cases) {
    kestrun_test::RecordingLogger logger;
    VersionNumbers numbers;
    EXPECT_TRUE(GetDynamicLibraryVersion(c.path, numbers, &logger)) << c.path << logger.texts();
    EXPECT_EQ(c.version, Text(numbers)) << c.path;
    EXPECT_TRUE(
        logger.Has(30, "FileUtils", "Version for the dylib " + c.path + " successfully obtained"))
        << logger.texts();
  }
}

// Libraries linked by a real Mach-O toolchain (Debian's clang, ld64.lld and llvm-lipo, made at
// test time by fixtures/macho/make_macho.sh), beside the hand-built images above: the reader that
// routes every Tarn install on a Mac must read what a maker's build writes.
TEST(GetDynamicLibraryVersion, ReadsLibrariesLinkedByARealMachOToolchain) {
  TempDir dir;
  const std::string make = std::string(KESTRUN_SOURCE_DIR) +
                           "/tests/unit/feyda/utils/fixtures/macho/make_macho.sh '" + dir.path() +
                           "'";
  // The path is passed to a shell in single quotes, so it may contain spaces but no single quote.
  // A script that fails, for example because one of its tools is not installed, ends the test here
  // before any library is read.
  ASSERT_EQ(0, std::system(make.c_str())) << make;
  struct Case {
    const char* file;
    const char* version;  // null: no version is found
  };
  const Case cases[] = {
      {"thin-x86_64.dylib", "5.9.1.33.0"},
      {"thin-arm64.dylib", "5.9.2.7.0"},
      {"universal.dylib", "5.9.1.33.0"},  // the first architecture only
      {"compact.dylib", "6.0.0.1.0"},
      {"no-section.dylib", nullptr},
      {"i386.o", nullptr},
  };
  for (const Case& c : cases) {
    kestrun_test::RecordingLogger logger;
    VersionNumbers numbers;
    const bool found = GetDynamicLibraryVersion(dir / c.file, numbers, &logger);
    EXPECT_EQ(c.version != nullptr, found) << c.file << logger.texts();
    // When a version was expected but not found, the check above has already reported it, and
    // comparing the numbers would only add a second, misleading failure.
    if (c.version != nullptr && found) {
      EXPECT_EQ(c.version, Text(numbers)) << c.file;
    }
  }
}

TEST(GetDynamicLibraryVersion, DescribesTheUniversalWalk) {
  TempDir dir;
  WriteFile(dir / "universal.dylib", Universal({Image(InfoPlist("1.2.3"))}));
  kestrun_test::RecordingLogger logger;
  VersionNumbers numbers;
  ASSERT_TRUE(GetDynamicLibraryVersion(dir / "universal.dylib", numbers, &logger));
  // The whole log is compared, in order, with nothing extra allowed. It mirrors the three commands
  // that Image writes: the UUID command, then "__DATA" without sections, then "__TEXT" with two.
  const std::vector<std::pair<int, std::string>> expected = {
      {30, "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method"},
      {30, "Type of load command 0x1b"},
      {30, "Type of load command 0x19"},
      {30, "Segment loaded: __DATA and it contains sections: 0"},
      {30, "Type of load command 0x19"},
      {30, "Segment loaded: __TEXT and it contains sections: 2"},
      {30, "Version for the dylib " + (dir / "universal.dylib") + " successfully obtained"},
  };
  // An assertion, because the loop indexes both lists by the same number and would run past the
  // recorded messages if there were fewer of them.
  ASSERT_EQ(expected.size(), logger.messages.size()) << logger.texts();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, logger.messages[i].level) << i;
    EXPECT_EQ(expected[i].second, logger.messages[i].text) << i;
  }
}

TEST(GetDynamicLibraryVersion, FailuresSayWhy) {
  TempDir dir;
  WriteFile(dir / "thin32.dylib", Image(InfoPlist("1.0"), 0xfeedface));
  WriteFile(dir / "universal32.dylib", Universal({Image(InfoPlist("1.0"), 0xfeedface)}));
  // The second image has a good version, and yet the call must fail: when the first image lacks
  // the section, the search does not move on to the next.
  WriteFile(dir / "second-only.dylib",
            Universal({Image(InfoPlist("1.0"), 0xfeedfacf, "__other"), Image(InfoPlist("2.0"))}));
  WriteFile(dir / "no-section.dylib", Image(InfoPlist("1.0"), 0xfeedfacf, "__other"));
  // An empty file can be opened, but mapping zero bytes fails, so it gets the message about
  // mapping and not the one about opening.
  WriteFile(dir / "empty.dylib", "");
  const std::string self = KESTRUN_BUILD_DIR "/unit_feyda_utils";  // ELF without the section
  struct Case {
    std::string path;
    const char* message;  // %s is the path
  };
  const Case cases[] = {
      {dir / "thin32.dylib", "Error Failed to get the dylib %s  version"},
      {dir / "universal32.dylib", "magic value of dylib not matched feedface"},
      {dir / "second-only.dylib", "Error Failed to get the dylib %s  version"},
      {dir / "no-section.dylib", "Error Failed to get the dylib %s  version"},
      {self, "Error Failed to get the dylib %s  version"},
      {dir / "missing.dylib", "Error Failed open the dylib %s while getting its version"},
      {dir / "empty.dylib", "Error Failed map the dylib %s while getting its version"},
  };
  for (const Case& c : cases) {
    kestrun_test::RecordingLogger logger;
    // Five sevens appear in none of the files, so finding them again after the call shows that a
    // failure writes no part of the result.
    VersionNumbers numbers(7, 7, 7, 7, 7);
    EXPECT_FALSE(GetDynamicLibraryVersion(c.path, numbers, &logger)) << c.path;
    EXPECT_EQ("7.7.7.7.7", Text(numbers)) << c.path;
    std::string message = c.message;
    // One of the messages has no place for the path and is compared as it stands.
    const size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, c.path);
    EXPECT_TRUE(logger.Has(50, "FileUtils", message)) << c.path << "\n" << logger.texts();
  }
}

// Every cut of a valid file fails cleanly; run under the asan preset, any read past the end shows.
TEST(LibraryHeaders, TruncatedFilesFailWithoutReadingPastTheEnd) {
  const std::string thin = Image(InfoPlist("3.2.1"));
  const std::string universal = Universal({thin});
  VersionNumbers numbers;
  // The uncut files must succeed first. Without this, a reader that refused everything would pass
  // both loops below.
  ASSERT_TRUE(ReadThinLibraryVersion(Bytes(thin), thin.size(), numbers));
  ASSERT_TRUE(ReadUniversalLibraryVersion(Bytes(universal), universal.size(), numbers));
  for (size_t length = 0; length < thin.size(); ++length) {
    // A copy of exactly this length puts the cut at the end of an allocation, where asan can see a
    // read beyond it. A shorter length passed with the full string would hide such a read, because
    // the bytes are still there. Every cut has to fail, as the plist is the last thing in the file
    // and losing even one byte leaves its section too long.
    std::vector<unsigned char> cut(thin.begin(), thin.begin() + length);  // exactly sized
    EXPECT_FALSE(ReadThinLibraryVersion(cut.data(), cut.size(), numbers)) << length;
  }
  // The image starts only at byte 4096, with mostly padding before it, so every seventh length is
  // tried here and not each one.
  for (size_t length = 0; length < universal.size(); length += 7) {
    std::vector<unsigned char> cut(universal.begin(), universal.begin() + length);
    EXPECT_FALSE(ReadUniversalLibraryVersion(cut.data(), cut.size(), numbers)) << length;
  }
}

TEST(LibraryHeaders, LyingSizesAndOffsetsAreRefused) {
  ImageLayout layout;
  const std::string good = Image(InfoPlist("3.2.1"), 0xfeedfacf, "__info_plist", &layout);
  // "at" is the offset of the field to falsify and "wide" says whether it has eight bytes or four.
  // "found" tells whether a version must still come out despite the false value.
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    bool wide;
    bool found;
  };
  // Two inflated counts still give a version, because the plist is in the second section of the
  // third command and is reached before the count leads too far. A command size of 40 is less than
  // the 72 a segment needs, and a size of 0 would never move on to the next command. The wrapping
  // size is 2^64 - 9: added to the offset 360 it gives 351, which lies inside the file, so a plain
  // check of offset plus size would let it through.
  const Case cases[] = {
      {"command size past the end", layout.textCommand + 4, 0x7fffffff, false, false},
      {"command size zero", layout.textCommand + 4, 0, false, false},
      {"command size below the segment", layout.textCommand + 4, 40, false, false},
      {"more sections than the command holds", layout.textCommand + 64, 0xffffffff, false, true},
      {"section offset past the end", layout.plistSection + 48, 0xfffffff0, false, false},
      {"section size past the end", layout.plistSection + 40, 1u << 20, true, false},
      {"section size wrapping around", layout.plistSection + 40, ~uint64_t{0} - 8, true, false},
      {"more commands than the file holds", layout.commandCount, 0xffffffff, false, true},
      {"no commands", layout.commandCount, 0, false, false},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.wide) {
      Put64(bytes, c.at, c.value);
    } else {
      Put32(bytes, c.at, static_cast<uint32_t>(c.value));
    }
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    VersionNumbers numbers;
    EXPECT_EQ(c.found, ReadThinLibraryVersion(exact.data(), exact.size(), numbers)) << c.what;
  }
  // A universal header whose first image lies beyond the file, or that lists no image.
  std::string universal = Universal({good});
  std::string beyond = universal;
  // Byte 16 is the offset field of the first entry, 8 for the header and 8 into the entry; byte 4,
  // changed below, is the number of images. Both must be written big-endian like the rest of that
  // header.
  Put32(beyond, 16, 0x7ffffff0, true);
  std::string none = universal;
  Put32(none, 4, 0, true);
  VersionNumbers numbers;
  EXPECT_FALSE(ReadUniversalLibraryVersion(Bytes(beyond), beyond.size(), numbers));
  EXPECT_FALSE(ReadUniversalLibraryVersion(Bytes(none), none.size(), numbers));
}

}  // namespace
}  // namespace feyda
