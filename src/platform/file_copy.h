#pragma once

#include <string>

// Reading and copying outside files without following links: the same on every system.
// All functions are reentrant and never throw; they report failure by their result and a reason.

namespace platform {

// Copies the regular file at `source` (a link there is refused, not followed) to the new file
// `destination` (created exclusively, mode 0600, never through a link). False, with nothing left
// at `destination`, when the source is not a regular file, is larger than `maxBytes`, or a read or
// write fails.
bool CopyRegularFileNoFollow(const std::string& source, const std::string& destination,
                             long long maxBytes, std::string& outReason);

// Opens `relativePath` below the folder `root` one component at a time without following any
// link, not even root's ("." and ".." components, an absolute path and an empty one are refused):
// inside a mounted image nothing may lead elsewhere. Returns the descriptor of the regular file
// found, or -1 with the reason.
int OpenBelowNoFollow(const std::string& root, const std::string& relativePath,
                      std::string& outReason);

// Reads the whole regular file behind `fd` into `out` when it is at most `maxBytes` long.
bool ReadOpenFile(int fd, long long maxBytes, std::string& out);

}  // namespace platform
