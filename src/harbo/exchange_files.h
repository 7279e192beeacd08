#pragma once

// The files the Harbo agent leaves in /private/tmp for Kestrun: the version of an update found by
// a check and the marker of a completed install. Any local user can create files and links there,
// so a file counts only when it is a regular file of the administrator's (the agent runs as root)
// with a single link, opened without following a link. A file that fails this counts as absent and
// a warning says why.

#include <cstddef>
#include <string>

namespace feyda {
class AbstractLogger;
}

namespace Harbo {

// At most this many bytes of a version file are read.
constexpr size_t kMaxVersionFileBytes = 4096;

// "/private/tmp/" + bundleId + ".upd.version.txt" and ".upd.install.txt".
std::string VersionFilePath(const std::string& bundleId);
std::string InstallMarkerPath(const std::string& bundleId);

// The result of looking at an exchange file.
enum class ExchangeFile {
  Absent,   // nothing at the path
  Present,  // a regular file of root's
  Refused,  // something else stands there (a link, a folder, another user's file); warned
};

// Reads the version file at `path`: its first kMaxVersionFileBytes bytes into `outBytes`.
// `outBytes` is untouched unless the result is Present.
ExchangeFile ReadVersionFile(const std::string& path, std::string& outBytes,
                             feyda::AbstractLogger& log);

// Whether the install marker at `path` is there (with the same checks as ReadVersionFile).
ExchangeFile CheckInstallMarker(const std::string& path, feyda::AbstractLogger& log);

// The text of a version file as it may be shown: control characters (C0, DEL and the C1 range
// in UTF-8) and bytes that are not part of a UTF-8 sequence (such as one cut off by the read
// cap) are dropped; the rest stays as it is.
std::string VersionDisplayText(const std::string& bytes);

// Removes whatever entry is at `path` (a link is removed, never followed). True when nothing is
// left there; a failure is warned.
bool DeleteExchangeFile(const std::string& path, feyda::AbstractLogger& log);

}  // namespace Harbo
