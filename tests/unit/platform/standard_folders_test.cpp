#include "platform/standard_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "support/mount_sandbox.h"

namespace platform {
namespace {

using kestrun_test::Checks;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;

// The run's temporary folder is made fresh at a new name, whatever someone put at the old fixed
// name beforehand; it stays the same for the rest of the process.
TEST(TemporaryFolder, IsMadeFreshForRootWhateverStandsAtTheOldName) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& tmp);  // prepares /private/var/tmp before the call
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}},
      {"root's folder", [](const std::string& tmp) { mkdir((tmp + "/kestrun").c_str(), 0755); }},
      {"writable by everyone",
       [](const std::string& tmp) {
         mkdir((tmp + "/kestrun").c_str(), 0777);
         chmod((tmp + "/kestrun").c_str(), 0777);
       }},
      {"another user's",
       [](const std::string& tmp) {
         mkdir((tmp + "/kestrun").c_str(), 0755);
         chown((tmp + "/kestrun").c_str(), 501, 20);
       }},
      {"a link", [](const std::string& tmp) { symlink("/etc", (tmp + "/kestrun").c_str()); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "private/var/tmp");
    c.plant(dir / "private/var/tmp");
    SandboxSpec spec;
    spec.binds = {{"/private", dir / "private"}};
    EXPECT_EQ("", RunInSandbox(spec,
                               [] {
                                 Checks checks;
                                 std::string folder;
                                 std::string again;
                                 checks.Expect(TemporaryFolder(folder), "result");
                                 checks.Expect(TemporaryFolder(again) && again == folder,
                                               "the same folder for the whole process");
                                 checks.Expect(folder.rfind("/private/var/tmp/kestrun.", 0) == 0 &&
                                                   folder.size() == 31,
                                               folder);
                                 struct stat info;
                                 checks.Expect(lstat(folder.c_str(), &info) == 0 &&
                                                   S_ISDIR(info.st_mode) && info.st_uid == 0 &&
                                                   (info.st_mode & 07777) == 0700,
                                               "a fresh folder for root alone");
                                 return checks.result();
                               }))
        << c.what;
  }
}

// Folders that earlier runs left are found for removal only when they are what a run makes:
// root's, mode 0700, a folder at a name of the run's form. Anything a user made at such a name
// (her own 0700 folder, with her files in it) is hers and is never offered for removal.
TEST(EarlierTemporaryFolders, FindsOnlyRootsOwnFoldersOfTheRunsForm) {
  TempDir dir;
  const std::string tmp = dir / "private/var/tmp";
  std::filesystem::create_directories(tmp);
  struct Entry {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const Entry entries[] = {
      {"kestrun.abc123", 0700, 0},  // left by a killed run
      {"kestrun.def456", 0700, 501}, {"kestrun.ghi789", 0755, 0},
      {"kestrun.toolong1", 0700, 0}, {"other.abc123", 0700, 0},
  };
  for (const Entry& e : entries) {
    const std::string path = tmp + "/" + e.name;
    ASSERT_EQ(0, mkdir(path.c_str(), e.mode));
    ASSERT_EQ(0, chmod(path.c_str(), e.mode));
    ASSERT_EQ(0, chown(path.c_str(), e.owner, 20));
  }
  ASSERT_EQ(0, symlink((tmp + "/kestrun.abc123").c_str(), (tmp + "/kestrun.lnk123").c_str()));
  SandboxSpec spec;
  spec.binds = {{"/private", dir / "private"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              const std::vector<std::string> found = EarlierTemporaryFolders();
              checks.Expect(found == std::vector<std::string>{"/private/var/tmp/kestrun.abc123"},
                            found.empty() ? "nothing found" : "found " + found.back());
              return checks.result();
            }));
}

TEST(MountPointOf, UndoesTheEscapesOfMountPoints) {
  TempDir dir;
  std::filesystem::create_directories(dir / "disk/sub");
  SandboxSpec spec;
  spec.binds = {{"/My Disk", dir / "disk"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              std::string mount;
              checks.ExpectEq(0, MountPointOf("/My Disk/sub", mount), "existing path");
              checks.ExpectEq(std::string("/My Disk"), mount, mount);
              checks.ExpectEq(ENOENT, MountPointOf("/My Disk/missing", mount), "missing path");
              return checks.result();
            }));
}

TEST(StandardFolder, UserFoldersLieInTheHomeAndAreCreatedPrivate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  kestrun_test::WriteFile(dir / "passwd", "root:x:0:0:root:/Users/root:/bin/sh\n");
  SandboxSpec spec;
  spec.binds = {{"/Users", dir / "home"}, {"/etc/passwd", dir / "passwd"}};
  EXPECT_EQ(
      "", RunInSandbox(spec, [] {
        Checks checks;
        std::string path;
        checks.Expect(StandardFolders(StandardFolderKind::Documents, Domain::User) ==
                          std::vector<std::string>{"/Users/root/Documents"},
                      "listed");
        struct stat info;
        checks.Expect(stat("/Users/root", &info) != 0, "listing creates nothing");
        checks.Expect(
            StandardFolder(StandardFolderKind::ApplicationSupport, Domain::User, true, path),
            "created");
        checks.ExpectEq(std::string("/Users/root/Library/Application Support"), path, path);
        checks.Expect(stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700, "private");
        checks.Expect(!StandardFolder(StandardFolderKind::Users, Domain::User, false, path),
                      "no Users folder in the user domain");
        checks.Expect(!StandardFolder(StandardFolderKind::Documents, Domain::Local, false, path),
                      "no Documents folder in the local domain");
        return checks.result();
      }));
}

}  // namespace
}  // namespace platform
