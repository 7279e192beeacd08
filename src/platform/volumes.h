#pragma once

#include <string>

namespace platform {

// The mount point of the file system holding the existing path `path` (links followed).
// Returns 0 and fills `out` on success; otherwise the system's error number (ENOENT when nothing
// exists at the path, ENAMETOOLONG when it is too long) with `out` untouched.
int MountPointOf(const std::string& path, std::string& out);

}  // namespace platform
