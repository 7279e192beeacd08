#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace feyda {

// The one rule by which root trusts a file or folder: nobody but root (or someone who can become
// root anyway) can change it. It holds when the entry
//   - belongs to root,
//   - cannot be written by others,
//   - can be written by its group only when platform::GroupCountsAsRoot says every member of that
//     group can become root (wheel, daemon, admin on the Mac; never staff),
//   - and has no access-control entry that lets anyone else write to it, add to it or delete
//     from it (platform::AccessListLetsOthersWrite).
// Above a trusted entry every folder must pass the rule too, with two exceptions: a root-owned
// sticky folder that everyone may write (/private/tmp, /private/var/tmp) may stand directly above
// a root-owned entry that passes the rule itself and is no link (nobody but root can rename or
// remove root's entry in a sticky folder); and a root-owned link (/var, a framework's
// Versions/Current) is followed, its target checked by the same rule.

// Why an entry was refused: where, what the entry was (when it could be examined) and the rule it
// failed. Describe() gives the one line a refusal logs.
struct TrustRefusal {
  std::string path;
  bool examined = false;  // owner, group and mode below are the entry's
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::string rule;

  // "<path> (owner 501, group 20, mode 0755): not owned by root"
  std::string Describe() const;
};

// Whether root may trust the one entry described by `info`, open as `fd` (-1 for a link, which
// has no access list). False, with `outRule` (when given) naming the rule it fails, otherwise. Says
// nothing about the folders above it. Safe from any thread.
bool RootMayTrustEntry(const struct stat& info, int fd, std::string* outRule = nullptr);

// Whether root may trust what the absolute `path` names and every folder on the way, by the rule
// above; links are followed only when root's (at most 32). False when the path is empty or
// relative, something on the way cannot be examined, or the rule fails; `outRefusal` (when given)
// then says where and why. Code that the root process loads must come from such a place. Never
// throws; safe from any thread.
bool IsRootControlledPath(const std::string& path, TrustRefusal* outRefusal = nullptr);

// Opens the folder at the absolute `path` one component at a time from "/" through descriptors,
// following only root's links, and accepts each entry on the way (the last one included) only by
// the rule above; below such a chain nobody but root can rename, replace or plant anything,
// whatever is checked later. With `create`, missing folders are made as root's with mode 0755.
// Returns the open descriptor of the last folder (the caller closes it), or -1 with errno: ELOOP
// for a link that is not root's or too many links, ENOTDIR for a non-folder on the way, EPERM for
// an entry the rule refuses, ENOENT for a missing one, EINVAL for a relative path or one with a
// ".." component; `outRefusal` (when given) then says where and why.
int OpenRootOnlyFolder(const std::string& path, bool create, TrustRefusal* outRefusal = nullptr);

// Opens the folder at `path` (relative ones from the working folder) one component at a time
// through descriptors, following a link only when it is root's and lies in a folder root may
// trust (/var, /tmp), so that a link a user plants in place of a folder on the way cannot turn
// the walk elsewhere. Nothing else is checked: this is how root opens paths in a user's folders
// that it does not trust. Returns the descriptor (the caller closes it), or -1 with errno: ELOOP
// for a link it does not follow, ENOTDIR, ENOENT, EACCES as opening gives them.
int OpenFolderWithoutUserLinks(const std::string& path);

}  // namespace feyda
