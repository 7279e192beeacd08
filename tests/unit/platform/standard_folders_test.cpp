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

constexpr char kRootTemporaryItems[] = "private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T";

// The run's temporary folder is made fresh at a new name inside root's own temporary folder, made
// as the system makes it when missing; it stays the same for the rest of the process. Root's
// temporary folder that anyone else could reach or change is not used.
TEST(TemporaryFolder, IsMadeFreshInRootsOwnTemporaryFolder) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& items);  // prepares root's temporary folder
    bool made;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"root's, 0700",
       [](const std::string& items) {
         std::filesystem::create_directories(items);
         chmod(items.c_str(), 0700);
       },
       true},
      {"readable by others",
       [](const std::string& items) {
         std::filesystem::create_directories(items);
         chmod(items.c_str(), 0755);
       },
       false},
      {"another user's",
       [](const std::string& items) {
         std::filesystem::create_directories(items);
         chmod(items.c_str(), 0700);
         chown(items.c_str(), 501, 20);
       },
       false},
      {"a link to root's folder",
       [](const std::string& items) {
         std::filesystem::create_directories(items + ".real");
         chmod((items + ".real").c_str(), 0700);
         symlink((items + ".real").c_str(), items.c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "private/var/tmp");
    const std::string items = dir / kRootTemporaryItems;
    std::filesystem::create_directories(items.substr(0, items.rfind('/')));
    c.plant(items);
    SandboxSpec spec;
    spec.binds = {{"/private", dir / "private"}};
    const bool made = c.made;
    EXPECT_EQ("", RunInSandbox(
                      spec,
                      [made] {
                        Checks checks;
                        std::string folder;
                        std::string again;
                        checks.ExpectEq(made, TemporaryFolder(folder), "result");
                        if (!made) return checks.result();
                        checks.Expect(TemporaryFolder(again) && again == folder,
                                      "the same folder for the whole process");
                        const std::string stem =
                            std::string("/") + kRootTemporaryItems + "/kestrun.";
                        checks.Expect(
                            folder.rfind(stem, 0) == 0 && folder.size() == stem.size() + 6, folder);
                        struct stat info;
                        checks.Expect(lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                                          info.st_uid == 0 && (info.st_mode & 07777) == 0700,
                                      "a fresh folder for root alone");
                        return checks.result();
                      }))
        << c.what;
  }
}

// Folders that earlier runs left are found for removal only when they are what a run makes:
// root's, mode 0700, a folder at a name of the run's form in root's temporary folder. Anything at
// such a name that is not (a user's 0700 folder, with her files in it) is never offered for
// removal, and the folder every user may fill is never read.
TEST(EarlierTemporaryFolders, FindsOnlyRootsOwnFoldersOfTheRunsForm) {
  TempDir dir;
  const std::string items = dir / kRootTemporaryItems;
  std::filesystem::create_directories(items);
  chmod(items.c_str(), 0700);
  std::filesystem::create_directories(dir / "private/var/tmp/kestrun.jkl012");
  chmod((dir / "private/var/tmp/kestrun.jkl012").c_str(), 0700);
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
    const std::string path = items + "/" + e.name;
    ASSERT_EQ(0, mkdir(path.c_str(), e.mode));
    ASSERT_EQ(0, chmod(path.c_str(), e.mode));
    ASSERT_EQ(0, chown(path.c_str(), e.owner, 20));
  }
  ASSERT_EQ(0, symlink((items + "/kestrun.abc123").c_str(), (items + "/kestrun.lnk123").c_str()));
  SandboxSpec spec;
  spec.binds = {{"/private", dir / "private"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              const std::vector<std::string> found = EarlierTemporaryFolders();
              const std::string expected =
                  std::string("/") + kRootTemporaryItems + "/kestrun.abc123";
              checks.Expect(found == std::vector<std::string>{expected},
                            found.empty() ? "nothing found" : "found " + found.back());
              return checks.result();
            }));
}

TEST(MountPointOf, UndoesTheEscapesOfMountPoints) {
  TempDir dir;
  std::filesystem::create_directories(dir / "disk/sub");
  SandboxSpec spec;
  // The space in the name is the point of the test: the kernel's mount tables write it as \040,
  // and the result must have it back as a space.
  spec.binds = {{"/My Disk", dir / "disk"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              std::string mount;
              // The function returns 0 or an errno value. The path asked for is a folder inside
              // the mount, so the answer has to be its mount point and not the path itself.
              checks.ExpectEq(0, MountPointOf("/My Disk/sub", mount), "existing path");
              checks.ExpectEq(std::string("/My Disk"), mount, mount);
              checks.ExpectEq(ENOENT, MountPointOf("/My Disk/missing", mount), "missing path");
              return checks.result();
            }));
}

TEST(StandardFolder, UserFoldersLieInTheHomeAndAreCreatedPrivate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  // Moves root's home to /Users/root, below the bound folder. That home does not exist yet, which
  // lets the test see whether a call creates anything.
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
        // This check has to come before the creating call below, which brings /Users/root into
        // being.
        checks.Expect(stat("/Users/root", &info) != 0, "listing creates nothing");
        checks.Expect(
            StandardFolder(StandardFolderKind::ApplicationSupport, Domain::User, true, path),
            "created");
        checks.ExpectEq(std::string("/Users/root/Library/Application Support"), path, path);
        // The new folder must be open to its owner alone, whatever access its parents allow.
        checks.Expect(stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700, "private");
        // Not every kind exists in every domain. Such a pair makes the call return false, even
        // with creation switched off.
        checks.Expect(!StandardFolder(StandardFolderKind::Users, Domain::User, false, path),
                      "no Users folder in the user domain");
        checks.Expect(!StandardFolder(StandardFolderKind::Documents, Domain::Local, false, path),
                      "no Documents folder in the local domain");
        return checks.result();
      }));
}

}  // namespace
}  // namespace platform
