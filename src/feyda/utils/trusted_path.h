#pragma once

#include <string>

namespace feyda {

// Whether only root can change what `path` names: the file itself and every folder above it
// belong to root and are not writable by group or others, and, where the path or a folder on the
// way is a symbolic link, the link belongs to root and the place it leads to passes the same test.
// Code that the root process loads (the maker's libraries) must come from such a place: a file in
// a folder that a user can write to could be swapped for the user's own code.
//
// False when the path is empty or relative, something on the way cannot be examined, or a test
// fails; `outReason` (when given) then says what failed and where. Follows at most 32 links.
// Never throws; safe from any thread.
bool IsRootControlledPath(const std::string& path, std::string* outReason = nullptr);

// Opens the folder at the absolute `path` one component at a time from "/" through descriptors,
// never following a link, and accepts each folder on the way (the last one included) only when it
// belongs to root and group and others cannot write to it: below such a chain nobody but root can
// rename, replace or plant anything, whatever is checked later. With `create`, missing folders are
// made as root's with mode 0755. Returns the open descriptor of the last folder (the caller closes
// it), or -1 with errno: ELOOP or ENOTDIR for a link or a non-folder on the way, EPERM for a
// folder of another owner or one that group or others can write to, ENOENT for a missing one,
// EINVAL for a relative path or one with a ".." component.
int OpenRootOnlyFolder(const std::string& path, bool create);

}  // namespace feyda
