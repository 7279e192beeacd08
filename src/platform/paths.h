#pragma once

#include <string>

namespace platform {

// The local path that a "file:" URL text names, percent escapes decoded ("file:///A%20B/c.app/"
// gives "/A B/c.app/"). Only URLs without a host or with the host "localhost" name a local file.
// False, with `out` untouched, for any other URL, for an escape that is not two hexadecimal
// digits, or for a path that would hold a NUL byte.
bool FilePathFromURL(const std::string& url, std::string& out);

// The path in its standard form, as the system's path standardisation gives it without touching
// the file system: repeated "/" and "." components dropped, ".." taking away the component before
// it (never above "/"), no trailing "/" except for "/" itself. A relative path stays relative.
std::string StandardizePath(const std::string& path);

// The bundle that holds an executable: "X.app" for "X.app/Contents/MacOS/name" (absolute or
// relative, "X.app" itself included), empty for an executable outside any bundle. The one rule
// for it: the running program's own bundle, a process's application and a self-update's
// installer all follow it.
std::string BundleOfExecutable(const std::string& executable);

}  // namespace platform
