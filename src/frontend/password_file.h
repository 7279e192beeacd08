#pragma once

#include <string>

// The proxy password given through --proxyPasswordFile, so that it never enters an argument list
// (which every local user can read while a program starts).
//
// `path` "-" reads the first line of `standardInput` (without its line end); any other path must
// be a regular file (a link is refused, not followed) that belongs to root and that neither its
// group nor others may read or write, and its first line is the password. False, with `outReason`
// saying what is wrong with the file, when it is missing, of another kind or owner, open to others,
// empty, or cannot be read. Reads at most kMaxPasswordFileBytes. Never throws.
constexpr size_t kMaxPasswordFileBytes = 4096;
bool ReadPasswordFile(const std::string& path, int standardInput, std::string& outPassword,
                      std::string& outReason);
