/*
 * Checks that a path is accepted when root or an administrators' group alone can change what it
 * leads to, and that any other path is refused for the right reason. Both tests build a small tree
 * from a table of entries in a temporary folder, bind it at /Library inside a mount sandbox, and
 * there put a table of absolute paths to the code. The tree is built before the sandbox is
 * entered, and building it needs the right to give files to other owners. Failures found inside
 * the sandbox come back as one text, which has to be empty.
 */
#include "feyda/utils/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/mount_sandbox.h"
#include "support/temp_dir.h"

namespace {

using kestrun_test::TempDir;

// Group numbers as a Mac has them, written as numbers because the machine running the tests may
// give these names other ones. In the tables below a folder writable by group 1 or 80 passes, and
// one writable by group 20 does not.
constexpr gid_t kWheel = 0, kDaemon = 1, kStaff = 20, kAdmin = 80;

// One row of a tree to build. Rows are made in table order, so the row of a folder has to stand
// before the rows of what lies in it.
struct Entry {
  const char* path;  // below the folder bound at /Library
  const char* link;  // a symbolic link with this content, else a folder (ending in "/") or file
  // Set exactly as given on a folder or file. It is not used for a link, whose rows hold 0 here.
  mode_t mode;
  uid_t owner;
  gid_t group;
  const char* acl;  // an access-list entry added with setfacl, or null
};

// Whether the file system of the test folders keeps access lists (setfacl works there).
bool AccessListsWork(const std::string& folder) {
  const std::string probe = folder + "/acl-probe";
  kestrun_test::WriteFile(probe, "");
  // Support depends on the setfacl tool as well as on the file system, so the command is really
  // run; an exit status of zero means both were there.
  const std::string command = "setfacl -m user:501:r '" + probe + "' 2>/dev/null";
  const bool works = std::system(command.c_str()) == 0;
  unlink(probe.c_str());
  return works;
}

// Makes one entry below root. The ASSERT macros return from this function alone, so a failed row
// is recorded and the caller still goes on to the next one.
void Make(const std::string& root, const Entry& entry) {
  const std::string path = root + "/" + entry.path;
  if (entry.link != nullptr) {
    // The content is stored unchecked. An absolute one such as /Library/wheel/Ostle.dylib leads to
    // the tree's own file once the folder is bound at /Library.
    ASSERT_EQ(0, symlink(entry.link, path.c_str())) << path;
    // lchown changes the link itself. With chown the link's target would get the new owner, and
    // userlink.dylib would hand root's wheel/Ostle.dylib to user 501.
    ASSERT_EQ(0, lchown(path.c_str(), entry.owner, entry.group)) << path;
    return;
  }
  if (path.back() == '/') {
    ASSERT_EQ(0, mkdir(path.c_str(), entry.mode)) << path;
  } else {
    kestrun_test::WriteFile(path, "library");
  }
  // mkdir cuts its mode by the umask: under 022 a folder asked for as 0775 is made 0755. chmod
  // sets the exact bits, which the refusal lines print.
  ASSERT_EQ(0, chmod(path.c_str(), entry.mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), entry.owner, entry.group)) << path;
  // The access list comes after chmod, because chmod on an entry that has a list rewrites its mask
  // and so changes what the named users and groups get.
  if (entry.acl != nullptr) {
    const std::string command = std::string("setfacl -m ") + entry.acl + " '" + path + "'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
  }
}

// A machine's folders as a real Mac has them, and the ways a user could get at one: each path is
// asked of IsRootControlledPath, and a refusal must say which entry failed which rule.
TEST(IsRootControlledPath, TrustsWhatOnlyRootOrAdministratorsCanChange) {
  TempDir library;  // bound at /Library: root's, mode 0700
  TempDir shared;   // bound at /Volumes: a sticky folder everyone may write
  // The sticky bit lets an entry be renamed or deleted by the entry's owner, the folder's owner or
  // root alone. That is why root's entries below /Volumes can pass although everyone may write
  // there, while /Volumes itself is refused.
  ASSERT_EQ(0, chmod(shared.path().c_str(), 01777));
  // Under staff, open, owned and acl the file itself is root's with mode 0755, so a refusal there
  // has to come from the folder above it.
  const Entry entries[] = {
      {"wheel/", nullptr, 0755, 0, kWheel, nullptr},
      {"wheel/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"wheel/group.dylib", nullptr, 0775, 0, kStaff, nullptr},
      {"wheel/users.dylib", nullptr, 0755, 501, kStaff, nullptr},
      {"admin/", nullptr, 0775, 0, kAdmin, nullptr},
      {"admin/Ostle.dylib", nullptr, 0775, 0, kAdmin, nullptr},
      {"daemon/", nullptr, 0775, 0, kDaemon, nullptr},
      {"daemon/Ostle.dylib", nullptr, 0644, 0, kWheel, nullptr},
      {"staff/", nullptr, 0775, 0, kStaff, nullptr},
      {"staff/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"open/", nullptr, 0777, 0, kWheel, nullptr},
      {"open/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"owned/", nullptr, 0755, 501, kStaff, nullptr},
      {"owned/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"acl/", nullptr, 0755, 0, kWheel, "user:501:rwx"},
      {"acl/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"aclmasked/", nullptr, 0755, 0, kWheel, "user:501:rwx,mask::r-x"},
      {"aclmasked/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"acladmin/", nullptr, 0755, 0, kWheel, "group:80:rwx"},
      {"acladmin/Ostle.dylib", nullptr, 0755, 0, kWheel, nullptr},
      {"link.dylib", "wheel/Ostle.dylib", 0, 0, kWheel, nullptr},
      {"absolute.dylib", "/Library/wheel/Ostle.dylib", 0, 0, kWheel, nullptr},
      {"userlink.dylib", "wheel/Ostle.dylib", 0, 501, kStaff, nullptr},
      {"tousers", "owned", 0, 0, kWheel, nullptr},
      {"linkeddir", "admin", 0, 0, kWheel, nullptr},
      {"loop.dylib", "loop.dylib", 0, 0, kWheel, nullptr},
      {"Versions/", nullptr, 0755, 0, kAdmin, nullptr},
      {"Versions/A/", nullptr, 0755, 0, kAdmin, nullptr},
      {"Versions/A/Quellix", nullptr, 0755, 0, kAdmin, nullptr},
      {"Versions/Current", "A", 0, 0, kWheel, nullptr},
      {"Quellix", "Versions/Current/Quellix", 0, 0, kWheel, nullptr},
      {"tosticky", "/Volumes", 0, 0, kWheel, nullptr},
  };
  // Without access lists on this file system the access-list rows cannot be made: they go.
  const bool acls = AccessListsWork(library.path());
  for (const Entry& entry : entries) {
    if (entry.acl == nullptr || acls) Make(library.path(), entry);
  }
  // What is made in the shared folder keeps the owner of the test process, which the expected
  // lines take to be root.
  kestrun_test::WriteFile(shared / "Ostle.dylib", "library");
  ASSERT_EQ(0, mkdir((shared / "roots").c_str(), 0755));
  kestrun_test::WriteFile(shared / "roots/Ostle.dylib", "library");
  ASSERT_EQ(0, mkdir((shared / "hers").c_str(), 0755));
  // The sticky bit does not help here: the entry belongs to user 501, who may change it.
  ASSERT_EQ(0, chown((shared / "hers").c_str(), 501, kStaff));
  kestrun_test::WriteFile(shared / "hers/Ostle.dylib", "library");
  // Both the link and its target are root's, and roots/Ostle.dylib passes when asked directly, so
  // the refusal of this path is about a link standing in such a folder.
  ASSERT_EQ(0, symlink("roots/Ostle.dylib", (shared / "link.dylib").c_str()));

  kestrun_test::SandboxSpec spec;
  spec.binds.push_back({"/Library", library.path()});
  spec.binds.push_back({"/Volumes", shared.path()});
  EXPECT_EQ("", kestrun_test::RunInSandbox(spec, [acls] {
              struct Case {
                const char* path;
                // The line names the entry that broke the rule, which need not lie on the path
                // asked: /Library/tousers/Ostle.dylib is refused for /Library/owned, where the
                // link leads.
                const char* refusal;  // the refusal's line, or null when the path is trusted
              };
              // The folder acl is made 0755 but expected as 0775: with an access list the group
              // bits show the mask, and setfacl widens it to rwx to cover user:501:rwx. In
              // aclmasked the mask is given as r-x, so the same entry grants no write and the path
              // passes. Links are printed as 0777, the mode Linux reports for them. A folder that
              // ".." leaves again is still judged, as open/../wheel shows.
              const Case cases[] = {
                  {"/Library/wheel/Ostle.dylib", nullptr},
                  {"/Library/wheel//./Ostle.dylib", nullptr},
                  {"/Library/admin/Ostle.dylib", nullptr},
                  {"/Library/daemon/Ostle.dylib", nullptr},
                  {"/Library/aclmasked/Ostle.dylib", nullptr},  // the mask takes her write away
                  {"/Library/acladmin/Ostle.dylib", nullptr},
                  {"/Library/link.dylib", nullptr},  // root's links to trusted places
                  {"/Library/absolute.dylib", nullptr},
                  {"/Library/linkeddir/Ostle.dylib", nullptr},
                  {"/Library/Quellix", nullptr},            // a framework's links
                  {"/Volumes/roots/Ostle.dylib", nullptr},  // root's entries in a sticky folder
                  {"/Volumes/Ostle.dylib", nullptr},
                  {"/Library/tosticky/roots/Ostle.dylib", nullptr},
                  {"/Library/staff/Ostle.dylib",
                   "/Library/staff (owner 0, group 20, mode 0775): writable by group 20, whose "
                   "members cannot all become root"},
                  {"/Library/wheel/group.dylib",
                   "/Library/wheel/group.dylib (owner 0, group 20, mode 0775): writable by group "
                   "20, whose members cannot all become root"},
                  {"/Library/open/Ostle.dylib",
                   "/Library/open (owner 0, group 0, mode 0777): writable by others"},
                  {"/Library/open/../wheel/Ostle.dylib",
                   "/Library/open (owner 0, group 0, mode 0777): writable by others"},
                  {"/Library/owned/Ostle.dylib",
                   "/Library/owned (owner 501, group 20, mode 0755): not owned by root"},
                  {"/Library/wheel/users.dylib",
                   "/Library/wheel/users.dylib (owner 501, group 20, mode 0755): not owned by "
                   "root"},
                  {"/Library/acl/Ostle.dylib",
                   "/Library/acl (owner 0, group 0, mode 0775): an access-control entry lets "
                   "user 501 write"},
                  {"/Library/userlink.dylib",
                   "/Library/userlink.dylib (owner 501, group 20, mode 0777): a link not owned "
                   "by root"},
                  {"/Library/tousers/Ostle.dylib",
                   "/Library/owned (owner 501, group 20, mode 0755): not owned by root"},
                  {"/Library/loop.dylib",
                   "/Library/loop.dylib (owner 0, group 0, mode 0777): too many links"},
                  {"/Volumes/hers/Ostle.dylib",
                   "/Volumes/hers (owner 501, group 20, mode 0755): not owned by root"},
                  {"/Volumes/link.dylib",
                   "/Volumes/link.dylib (owner 0, group 0, mode 0777): a link in a folder "
                   "everyone may write"},
                  {"/Volumes", "/Volumes (owner 0, group 0, mode 1777): writable by others"},
                  {"/Library/wheel/missing.dylib",
                   "/Library/wheel/missing.dylib: cannot be examined (No such file or directory)"},
                  {"Library/wheel/Ostle.dylib", "Library/wheel/Ostle.dylib: not an absolute path"},
              };
              kestrun_test::Checks checks;
              for (const Case& c : cases) {
                // A prefix match, so it leaves out the cases below acl, aclmasked and acladmin
                // together.
                if (!acls && std::string(c.path).find("/Library/acl") == 0) continue;
                feyda::TrustRefusal refusal;
                const bool ok = feyda::IsRootControlledPath(c.path, &refusal);
                const std::string line = ok ? "" : refusal.Describe();
                // A wrong verdict fails in the first half, so a null refusal is not compared with
                // the line; for a trusted path "ok ||" skips that comparison.
                checks.Expect(ok == (c.refusal == nullptr) && (ok || line == c.refusal),
                              std::string(c.path) + " gave " + (ok ? "trusted" : line));
              }
              return checks.result();
            }));
}

// The walk that opens root's own folders (the report's, the media's, the lock's) follows the same
// rule: group-writable folders only of an administrators' group, and no link of a user's.
TEST(OpenRootOnlyFolder, OpensOnlyTrustedFoldersAndMakesMissingOnes) {
  TempDir library;
  // herlink and rootlink lead to the same trusted folder and differ in owner and group alone, so
  // their different results come from the link itself.
  const Entry entries[] = {
      {"admin/", nullptr, 0775, 0, kAdmin, nullptr},  {"staff/", nullptr, 0775, 0, kStaff, nullptr},
      {"hers/", nullptr, 0755, 501, kStaff, nullptr}, {"herlink", "admin", 0, 501, kStaff, nullptr},
      {"rootlink", "admin", 0, 0, kWheel, nullptr},   {"file", nullptr, 0644, 0, kWheel, nullptr},
  };
  for (const Entry& entry : entries) Make(library.path(), entry);
  kestrun_test::SandboxSpec spec;
  spec.binds.push_back({"/Library", library.path()});
  EXPECT_EQ("", kestrun_test::RunInSandbox(spec, [] {
              struct Case {
                const char* path;
                bool create;
                // The number tells the causes apart: EPERM for a folder that breaks the rule,
                // ELOOP for a user's link, ENOTDIR for a file, ENOENT for a missing folder when
                // create is false, EINVAL for a path with "..".
                int error;  // 0: opened
              };
              const Case cases[] = {
                  {"/Library/admin", false, 0},
                  {"/Library/rootlink", false, 0},
                  {"/Library/admin/Kestrun/new", true, 0},
                  {"/Library/admin/missing", false, ENOENT},
                  {"/Library/staff", false, EPERM},
                  {"/Library/staff/Kestrun", true, EPERM},
                  {"/Library/hers/Kestrun", true, EPERM},
                  {"/Library/herlink", false, ELOOP},
                  {"/Library/file", false, ENOTDIR},
                  {"/Library/admin/../admin", false, EINVAL},
              };
              kestrun_test::Checks checks;
              for (const Case& c : cases) {
                // Cleared so that a refusal which sets no errno is not credited with the one left
                // by the case before, since several neighbours expect EPERM.
                errno = 0;
                const int fd = feyda::OpenRootOnlyFolder(c.path, c.create);
                // Read before close and the building of the message, either of which may change
                // errno.
                const int error = fd >= 0 ? 0 : errno;
                if (fd >= 0) close(fd);
                checks.Expect(error == c.error,
                              std::string(c.path) + " gave errno " + std::to_string(error));
              }
              struct stat made;
              // Kestrun is the folder in between that was made on the way to Kestrun/new. The mask
              // 07777 takes in the set-id and sticky bits, so these have to be clear too.
              checks.Expect(stat("/Library/admin/Kestrun", &made) == 0 && made.st_uid == 0 &&
                                (made.st_mode & 07777) == 0755,
                            "a made folder is root's, 0755");
              checks.Expect(access("/Library/staff/Kestrun", F_OK) != 0,
                            "nothing made below a refused folder");
              return checks.result();
            }));
}

}  // namespace
