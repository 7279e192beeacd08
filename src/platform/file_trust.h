#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Whether every member of the group with id `gid` is root, a system daemon or an administrator,
// who can all become root anyway: a root-owned folder such a group may write can still be trusted
// by root. On the Mac these are wheel (0), daemon (1) and admin (80), ids macOS fixes; never staff
// (20), which holds every user.
bool GroupCountsAsRoot(gid_t gid);

// Whether an access-control entry on the open file or folder `fd` lets anyone but root or a group
// that GroupCountsAsRoot write to it, add to it or delete from it, beyond what its mode says.
// `outWho` (when given) then names the entry ("user 501", "group 20"). An entry that cannot be read
// counts as letting others write (true, `outWho` "unreadable access list"); a file system without
// access lists has none. Depends on nothing but `fd`; safe from any thread.
bool AccessListLetsOthersWrite(int fd, std::string* outWho);

}  // namespace platform
