#include "feyda/utils/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/mount_sandbox.h"
#include "support/temp_dir.h"

namespace {

using kestrun_test::TempDir;

struct Entry {
  const char* path;  // below the folder bound at /Library
  const char* link;  // a symbolic link with this content, else a folder (ending in "/") or file
  mode_t mode;
  uid_t owner;
};

void Make(const std::string& root, const Entry& entry) {
  const std::string path = root + "/" + entry.path;
  if (entry.link != nullptr) {
    ASSERT_EQ(0, symlink(entry.link, path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), entry.owner, 0)) << path;
    return;
  }
  if (path.back() == '/') {
    ASSERT_EQ(0, mkdir(path.c_str(), entry.mode)) << path;
  } else {
    kestrun_test::WriteFile(path, "library");
  }
  ASSERT_EQ(0, chmod(path.c_str(), entry.mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), entry.owner, 0)) << path;
}

TEST(IsRootControlledPath, OnlyRootsFilesInRootsFoldersPass) {
  TempDir library;  // bound at /Library: root's, mode 0700
  TempDir shared;   // bound at /Users/Shared-like /Volumes: writable by everyone
  ASSERT_EQ(0, chmod(shared.path().c_str(), 01777));
  const Entry entries[] = {
      {"good/", nullptr, 0755, 0},
      {"good/Ostle.dylib", nullptr, 0755, 0},
      {"good/group.dylib", nullptr, 0775, 0},
      {"good/users.dylib", nullptr, 0755, 501},
      {"open/", nullptr, 0777, 0},
      {"open/Ostle.dylib", nullptr, 0755, 0},
      {"owned/", nullptr, 0755, 501},
      {"owned/Ostle.dylib", nullptr, 0755, 0},
      {"link.dylib", "good/Ostle.dylib", 0, 0},
      {"absolute.dylib", "/Library/good/Ostle.dylib", 0, 0},
      {"outside.dylib", "/Volumes/Ostle.dylib", 0, 0},
      {"userlink.dylib", "good/Ostle.dylib", 0, 501},
      {"linkeddir", "good", 0, 0},
      {"outsidedir", "/Volumes", 0, 0},
      {"loop.dylib", "loop.dylib", 0, 0},
  };
  for (const Entry& entry : entries) Make(library.path(), entry);
  kestrun_test::WriteFile(shared / "Ostle.dylib", "library");

  kestrun_test::SandboxSpec spec;
  spec.binds.push_back({"/Library", library.path()});
  spec.binds.push_back({"/Volumes", shared.path()});
  EXPECT_EQ("", kestrun_test::RunInSandbox(spec, [] {
              struct Case {
                const char* path;
                bool ok;
              };
              const Case cases[] = {
                  {"/Library/good/Ostle.dylib", true},
                  {"/Library/good//./Ostle.dylib", true},
                  {"/Library/open/../good/Ostle.dylib", false},  // every folder named counts
                  {"/Library/good/group.dylib", false},          // the group may write the file
                  {"/Library/good/users.dylib", false},          // a user owns the file
                  {"/Library/open/Ostle.dylib", false},          // anyone may swap it in its folder
                  {"/Library/owned/Ostle.dylib", false},         // its folder is a user's
                  {"/Library/link.dylib", true},                 // a root link to a good place
                  {"/Library/absolute.dylib", true},
                  {"/Library/outside.dylib", false},   // leads into a folder anyone writes
                  {"/Library/userlink.dylib", false},  // the link is a user's
                  {"/Library/linkeddir/Ostle.dylib", true},
                  {"/Library/outsidedir/Ostle.dylib", false},
                  {"/Library/loop.dylib", false},
                  {"/Volumes/Ostle.dylib", false},
                  {"/Library/good/missing.dylib", false},
                  {"Library/good/Ostle.dylib", false},  // relative
                  {"", false},
              };
              kestrun_test::Checks checks;
              for (const Case& c : cases) {
                std::string reason;
                const bool ok = feyda::IsRootControlledPath(c.path, &reason);
                checks.Expect(ok == c.ok, std::string(c.path) + " gave " +
                                              (ok ? "true" : "false (" + reason + ")"));
                checks.Expect(ok || !reason.empty(), std::string(c.path) + ": no reason");
              }
              return checks.result();
            }));
}

}  // namespace
