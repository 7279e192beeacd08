#include "feyda/utils/file_utils.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "feyda/utils/file_utils_test_hooks.h"
#include "unit/feyda/utils/recording_logger.h"
#include "unit/platform/sandbox.h"

namespace feyda {
namespace {

using kestrun_test::Checks;
using kestrun_test::ReadFile;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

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
  const Case cases[] = {
      {"/a", "b", true, "/a/b"},
      {"/a/", "//b", true, "/a/b"},    // leading slashes of the component are dropped
      {"/a//", "b/", true, "/a//b/"},  // no other normalisation
      {"/a", "///", true, "/a/"},      // a component of only slashes adds just the separator
      {"", "b", false, ""},            // an empty path fails and stays empty
      {"/a", "", false, "/a"},         // so does an empty component
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(c.ok, AppendPathComponent(path, c.component)) << c.path << " + " << c.component;
    EXPECT_EQ(c.result, path) << c.path << " + " << c.component;
  }
}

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
    std::string extension = "untouched";
    EXPECT_EQ(c.ok, GetPathExtension(c.path, extension)) << c.path;
    EXPECT_EQ(c.extension, extension) << c.path;
  }
}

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
  EXPECT_FALSE(GetFileName("", name));
  EXPECT_EQ("b", name);
  EXPECT_TRUE(IsBareFileName("Kestrun.log"));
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
  ASSERT_EQ(0, link((dir / "real/shared").c_str(), (dir / "real/hard").c_str()));
  ASSERT_EQ(0, symlink("file", (dir / "real/link").c_str()));
  ASSERT_EQ(0, symlink("real", (dir / "linked").c_str()));
  struct Case {
    std::string path;
    bool parents, hardLinks;
    int result;
  };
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
      {dir / "real", true, true, 0},  // a folder's own link count is not a hard link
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
  TempDir dir;
  SandboxSpec spec;
  SpecialMachine() {
    WriteFile(dir / "Applications/Tool.app/file", "x");
    WriteFile(dir / "Users/alice/Documents/note", "x");
    WriteFile(dir / "Volumes/Disk/file", "x");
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
                feyda_test::RecordingLogger logger;
                checks.Expect(IsSpecialPath(c.path, nullptr), std::string("special ") + c.path);
                checks.Expect(!DeleteFolder(c.path, &logger), std::string("deleted ") + c.path);
                checks.Expect(logger.Has(40, std::string("Path ") + c.path +
                                                 " is a special path: " + c.kind) &&
                                  logger.Has(40, std::string("Directory to delete: ") + c.path +
                                                     " is a special path, skipping."),
                              std::string("messages for ") + c.path + ":\n" + logger.All());
              }
              checks.Expect(!IsSpecialPath("/applications", nullptr), "case matters");
              checks.Expect(!IsSpecialPath("/Users/alice/Documents", nullptr), "below the home");
              checks.Expect(Exists("/Applications/Tool.app/file"), "applications kept");
              checks.Expect(Exists("/Users/alice/Documents/note"), "home kept");
              checks.Expect(Exists("/Volumes/Disk/file"), "volume kept");
              checks.Expect(!DeleteFolder("", nullptr), "empty path");
              feyda_test::RecordingLogger logger;
              checks.Expect(DeleteFolder("/Users/alice/Documents", &logger), "ordinary folder");
              checks.Expect(!Exists("/Users/alice/Documents"), "ordinary folder gone");
              checks.Expect(logger.Has(30,
                                       "Successfully deleted directory from path: "
                                       "/Users/alice/Documents. Recursive: 1"),
                            logger.All());
              return checks.result();
            }));
}

TEST(DeleteFolder, RemovesLinksWithoutFollowingThem) {
  TempDir dir;
  WriteFile(dir / "outside/keep", "precious");
  WriteFile(dir / "tree/a/b/file", "x");
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "tree/a/to-outside").c_str()));
  ASSERT_EQ(0, symlink((dir / "outside/keep").c_str(), (dir / "tree/to-file").c_str()));
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "top-link").c_str()));

  feyda_test::RecordingLogger logger;
  EXPECT_TRUE(DeleteFolder(dir / "tree", &logger)) << logger.All();
  EXPECT_FALSE(Exists(dir / "tree"));
  // A link given as the folder itself is removed as a link.
  EXPECT_TRUE(DeleteFolder(dir / "top-link", nullptr));
  EXPECT_FALSE(Exists(dir / "top-link"));
  EXPECT_EQ("precious", ReadFile(dir / "outside/keep"));

  EXPECT_FALSE(DeleteFolder(dir / "missing", &logger));
  EXPECT_TRUE(logger.Has(40, "Failed to remove file. Error: No such file or directory"))
      << logger.All();
}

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
    if (std::string(name) != "swap") return;
    renameat(dirFd, name, AT_FDCWD, g_swapAside.c_str());
    symlinkat(g_swapTarget.c_str(), dirFd, name);
  });
  const bool deleted = DeleteFolder(dir / "tree", nullptr);
  SetDeleteWalkHookForTesting(nullptr);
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
  feyda_test::RecordingLogger logger;

  EXPECT_FALSE(CopyFile(dir / "source", dir / "existing", false, &logger));
  EXPECT_EQ("old", ReadFile(dir / "existing"));
  EXPECT_TRUE(logger.Has(50, "Error Failed to copy src file '" + (dir / "source") +
                                 "' to dst file '" + (dir / "existing") + "'."))
      << logger.All();

  EXPECT_TRUE(CopyFile(dir / "source", dir / "existing", true, &logger));
  EXPECT_EQ("new", ReadFile(dir / "existing"));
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
  EXPECT_FALSE(CopyFile(dir / "src/sub/file", dir / "planted", false, nullptr));
  EXPECT_EQ("outside", ReadFile(dir / "outside"));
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
  EXPECT_FALSE(IsSymbolicLink(dir / "logs/link"));
  EXPECT_EQ("fresh content", ReadFile(dir / "logs/link"));
  EXPECT_EQ("victim", ReadFile(dir / "victim"));
  // A file with a second hard link, or one reached through a linked folder, is refused.
  EXPECT_FALSE(CopyFileContents(dir / "source", dir / "logs/hard", false));
  EXPECT_EQ("shared", ReadFile(dir / "logs/shared"));
  EXPECT_FALSE(CopyFileContents(dir / "source", dir / "linked-logs/new", false));
  EXPECT_FALSE(Exists(dir / "logs/new"));
  // Existing content is replaced, not appended to; a missing source fails.
  WriteFile(dir / "logs/plain", "a much longer previous content");
  EXPECT_TRUE(CopyFileContents(dir / "source", dir / "logs/plain", false));
  EXPECT_EQ("fresh content", ReadFile(dir / "logs/plain"));
  EXPECT_FALSE(CopyFileContents(dir / "missing", dir / "logs/other", false));
}

TEST(CopyFileContents, CopiesLargeFilesWhole) {
  TempDir dir;
  std::string content;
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
  feyda_test::RecordingLogger logger;
  EXPECT_FALSE(RenamePath(dir / "from", dir / "again", &logger));
  EXPECT_TRUE(logger.Has(50,
                         "Failed to rename Error code (2:No such file or directory) the "
                         "directory from " +
                             (dir / "from") + " to " + (dir / "again") + "."))
      << logger.All();
}

TEST(CreateFolder, CreatesMissingParentsAndReportsBlockers) {
  TempDir dir;
  EXPECT_TRUE(CreateFolder(dir / "a/b/c", nullptr));
  EXPECT_TRUE(FolderExists(dir / "a/b/c"));
  EXPECT_TRUE(CreateFolderTree(dir / "a/b/c"));  // existing folders are fine
  WriteFile(dir / "file", "x");
  feyda_test::RecordingLogger logger;
  EXPECT_FALSE(CreateFolder(dir / "file/sub", &logger));
  EXPECT_TRUE(logger.Has(50, "Failed to create directory at path ex " + (dir / "file/sub") + " "))
      << logger.All();
}

TEST(FileTests, ExistenceAndSize) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  symlink((dir / "file").c_str(), (dir / "link").c_str());
  symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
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
