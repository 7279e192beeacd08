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

}  // namespace feyda
