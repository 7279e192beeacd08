#pragma once

// Stored references to a file, as the maker's installers record install locations: bookmark data
// and alias records. The system resolves them; these functions take the raw bytes, so that tests
// and fuzzers can feed them directly. Reentrant; they never throw.

#include <cstddef>
#include <string>

namespace platform {

// The absolute path that bookmark bytes refer to. False, with `outPath` untouched, when the bytes
// are not bookmark data this system can resolve or hold an unusable path.
bool ResolveBookmarkData(const unsigned char* bytes, size_t size, std::string& outPath);

// The absolute path that an alias record refers to. False, with `outPath` untouched, when the
// record cannot be resolved (always, where the system has no alias matching).
bool ResolveAliasRecord(const unsigned char* bytes, size_t size, std::string& outPath);

}  // namespace platform
