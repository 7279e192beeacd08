#pragma once

#include <string>

namespace platform {

// The mount point of the file system holding the existing path `path` (links followed).
// Returns 0 and fills `out` on success; otherwise the system's error number (ENOENT when nothing
// exists at the path, ENAMETOOLONG when it is too long) with `out` untouched.
int MountPointOf(const std::string& path, std::string& out);

// Whether the entry `name` of the open folder `folderFd` (not followed when it is a link) is the
// root of a mounted volume, and, when it is, who owns that root (`outOwner`). One call for the
// entry alone, whatever the folder holds: 1 a mount root, 0 not one, -1 with errno when it cannot
// be told. Safe from any thread.
int IsMountRoot(int folderFd, const char* name, unsigned& outOwner);

}  // namespace platform
