#include "updater/download_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using updater::DownloadRoot;
using Status = updater::DownloadRoot::Status;

// Differs from root's 0, so an owner read back tells whether a folder was left to root or handed
// to the user.
constexpr uid_t kUser = 501;
constexpr gid_t kStaff = 20;

// A home folder of user 501 with its Library/Application Support, as a Mac has it.
struct Home {
  // Members are initialised in this order and each path is built from the one before, so the order
  // must stay.
  kestrun_test::TempDir dir;
  std::string home = dir / "alice";
  std::string support = home + "/Library/Application Support";
  std::string root = support + "/Corvane/Kestrun_Downloads";

  Home() {
    for (const std::string& folder : {home, home + "/Library", support}) {
      // mkdir makes one level, hence parents first in the list. A failed mkdir shows in the next
      // line, because chown fails on a folder that is not there.
      mkdir(folder.c_str(), 0755);
      EXPECT_EQ(0, chown(folder.c_str(), kUser, kStaff));
    }
  }
};

struct stat Lstat(const std::string& path) {
  struct stat info {};
  // lstat reports a link itself, where stat would describe the file behind it.
  EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
  return info;
}

// Earlier versions' download folder: root's alone, below the user's own folders.
void MakeEarlierRoot(const Home& h) {
  mkdir((h.support + "/Corvane").c_str(), 0755);
  EXPECT_EQ(0, chown((h.support + "/Corvane").c_str(), kUser, kStaff));
  mkdir(h.root.c_str(), 0700);
  chmod(h.root.c_str(), 0700);
}

TEST(DownloadRoot, OpensAnEarlierRootsFolderAndMakesNothing) {
  Home h;
  DownloadRoot missing;
  EXPECT_EQ(Status::Missing, missing.open(h.home, h.root));
  struct stat info;
  EXPECT_NE(0, lstat((h.support + "/Corvane").c_str(), &info));  // nothing was made
  MakeEarlierRoot(h);
  DownloadRoot root;
  EXPECT_EQ(Status::Ready, root.open(h.home, h.root));
  EXPECT_TRUE(root.isOpen());
}

// What a local user can plant before the root run: a link at the folder or at any folder above
// it in the home, or a folder of its own (or with loose rights) at the folder's place.
TEST(DownloadRoot, RefusesLinksFromTheHomeDownAndAFolderThatIsNotRootsAlone) {
  struct Case {
    const char* what;
    void (*plant)(const Home&, const std::string& outside);
  };
  const Case cases[] = {
      {"link at the download folder",
       [](const Home& h, const std::string& outside) {
         mkdir((h.support + "/Corvane").c_str(), 0755);
         ASSERT_EQ(0, symlink(outside.c_str(), h.root.c_str()));
       }},
      {"link at a folder above it",
       [](const Home& h, const std::string& outside) {
         ASSERT_EQ(0, symlink(outside.c_str(), (h.support + "/Corvane").c_str()));
       }},
      {"link at the home's Library",
       [](const Home& h, const std::string& outside) {
         const std::string library = h.home + "/Library";
         ASSERT_EQ(0, rename(library.c_str(), (h.home + "/Library.old").c_str()));
         ASSERT_EQ(0, symlink(outside.c_str(), library.c_str()));
       }},
      {"the user's own folder",
       [](const Home& h, const std::string&) {
         mkdir((h.support + "/Corvane").c_str(), 0755);
         mkdir(h.root.c_str(), 0700);
         ASSERT_EQ(0, chown(h.root.c_str(), kUser, kStaff));
       }},
      {"root's folder that others may enter",
       [](const Home& h, const std::string&) {
         mkdir((h.support + "/Corvane").c_str(), 0755);
         mkdir(h.root.c_str(), 0755);
         chmod(h.root.c_str(), 0755);
       }},
      {"a file at its place",
       [](const Home& h, const std::string&) { kestrun_test::WriteFile(h.root, "x"); }},
  };
  for (const Case& c : cases) {
    Home h;
    const std::string outside = h.dir / "outside";
    kestrun_test::WriteFile(outside + "/keep", "precious");
    kestrun_test::WriteFile(outside + "/Application Support/Corvane/Kestrun_Downloads/keep", "x");
    c.plant(h, outside);
    DownloadRoot root;
    EXPECT_EQ(Status::Refused, root.open(h.home, h.root)) << c.what;
    EXPECT_FALSE(root.isOpen()) << c.what;
    // Nothing outside was made, changed or taken over.
    EXPECT_EQ("precious", kestrun_test::ReadFile(outside + "/keep")) << c.what;
    struct stat info;
    EXPECT_NE(0, lstat((outside + "/Kestrun_Downloads").c_str(), &info)) << c.what;
    EXPECT_NE(0, lstat((outside + "/Corvane").c_str(), &info)) << c.what;
    const struct stat top = Lstat(outside);
    EXPECT_EQ(0u, top.st_uid) << c.what;
    EXPECT_NE(0700u, top.st_mode & 07777) << c.what;
  }
}

TEST(DownloadRoot, ListsCreatesAndRemovesInsideWithoutFollowingLinks) {
  Home h;
  const std::string outside = h.dir / "outside";
  kestrun_test::WriteFile(outside + "/keep", "precious");
  MakeEarlierRoot(h);
  DownloadRoot root;
  ASSERT_EQ(Status::Ready, root.open(h.home, h.root));
  ASSERT_TRUE(root.createFolder("ORBT_25.2.0_macuniversal"));
  EXPECT_TRUE(root.createFolder("ORBT_25.2.0_macuniversal"));  // an existing folder is fine
  kestrun_test::WriteFile(h.root + "/ORBT_25.2.0_macuniversal/media.dmg", "m");
  ASSERT_EQ(0, symlink(outside.c_str(), (h.root + "/ORBT_25.2.0_macuniversal/link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (h.root + "/stale").c_str()));
  EXPECT_FALSE(root.createFolder("stale"));  // a link is no folder
  EXPECT_FALSE(root.createFolder("../escape"));
  std::vector<std::string> names;
  ASSERT_TRUE(root.list(names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"ORBT_25.2.0_macuniversal", "stale"}), names);
  EXPECT_TRUE(root.remove("ORBT_25.2.0_macuniversal"));
  EXPECT_TRUE(root.remove("stale"));
  EXPECT_TRUE(root.remove("never-there"));
  EXPECT_FALSE(root.remove(".."));
  ASSERT_TRUE(root.list(names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ("precious", kestrun_test::ReadFile(outside + "/keep"));
}

// The media root for root's installers (Kestrun's own folder): made 0700 when missing; whatever
// else stands at its name (only root can have put it there, its parents being root's) is set
// aside and a fresh folder made, so that no run is stopped by it; below a folder root may not
// trust it is refused, with the entry and the rule named.
TEST(DownloadRoot, RootOnlyMediaRootIsMadeOrSetAsideAndRefusedBelowAnUntrustedFolder) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& kestrun);  // prepares the folder that holds the root
    bool create;
    Status status;
    bool setAside;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true, Status::Ready, false},
      {"root's 0700", [](const std::string& k) { mkdir((k + "/Downloads").c_str(), 0700); }, true,
       Status::Ready, false},
      {"root's 0755",
       [](const std::string& k) {
         mkdir((k + "/Downloads").c_str(), 0755);
         chmod((k + "/Downloads").c_str(), 0755);
       },
       true, Status::Ready, true},
      {"a file", [](const std::string& k) { kestrun_test::WriteFile(k + "/Downloads", "x"); }, true,
       Status::Ready, true},
      {"root's 0755, not creating",
       [](const std::string& k) {
         mkdir((k + "/Downloads").c_str(), 0755);
         chmod((k + "/Downloads").c_str(), 0755);
       },
       false, Status::Refused, false},
      {"parent writable by staff",
       [](const std::string& k) {
         EXPECT_EQ(0, chown(k.c_str(), 0, kStaff));
         chmod(k.c_str(), 0775);
       },
       true, Status::Refused, false},
  };
  for (const Case& c : cases) {
    kestrun_test::TempDir dir;  // root's 0700, in the sticky /tmp
    const std::string kestrun = dir / "Kestrun";
    mkdir(kestrun.c_str(), 0755);
    c.plant(kestrun);
    DownloadRoot root;
    EXPECT_EQ(c.status, root.openRootOnly(kestrun + "/Downloads", c.create)) << c.what;
    EXPECT_EQ(c.setAside, !root.setAside().empty()) << c.what;
    if (c.status == Status::Ready) {
      const struct stat info = Lstat(kestrun + "/Downloads");
      EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 0700)
          << c.what;
    }
    if (c.setAside) {
      EXPECT_EQ(0, access(root.setAside().c_str(), F_OK)) << c.what;
    }
    if (std::string(c.what) == "parent writable by staff") {
      EXPECT_EQ(kestrun +
                    " (owner 0, group 20, mode 0775): writable by group 20, whose members "
                    "cannot all become root",
                root.refusal());
    }
  }
}

TEST(DownloadRoot, PathMustLieBelowTheHome) {
  std::vector<std::string> parts;
  EXPECT_TRUE(updater::ComponentsBelow("/Users/alice/", "/Users/alice/Library/X", parts));
  EXPECT_EQ((std::vector<std::string>{"Library", "X"}), parts);
  // A shared prefix is not enough: the match must end at a folder boundary. The home itself, a
  // path with .. and one with an empty component are refused too.
  EXPECT_FALSE(updater::ComponentsBelow("/Users/alice", "/Users/alicex/Library", parts));
  EXPECT_FALSE(updater::ComponentsBelow("/Users/alice", "/Users/alice", parts));
  EXPECT_FALSE(updater::ComponentsBelow("/Users/alice", "/Users/alice/../bob/X", parts));
  EXPECT_FALSE(updater::ComponentsBelow("/Users/alice", "/Users/alice//X", parts));
  EXPECT_FALSE(updater::ComponentsBelow("", "/X", parts));
}

}  // namespace
