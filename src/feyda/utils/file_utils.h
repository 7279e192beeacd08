#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "feyda/utils/version_numbers.h"

namespace feyda {

class AbstractLogger;

// File-system operations of the utility framework. The program runs as root inside folders that
// ordinary users can write to, so the operations that write or delete refuse or neutralise
// symbolic links as each one describes. Paths are UTF-8 byte strings.
//
// None of these operations throws or locks; output arguments are left untouched on failure.
// Operations that take a logger write their messages through its Log operation with an empty code
// and the source "FileUtils"; a null logger writes nothing.

// --- Tests ---------------------------------------------------------------------------------------

// Something exists at the path (links followed).
bool PathExists(const std::string& path);
// Returns whether something exists at the path; `outIsFolder` = it exists and is a folder.
bool PathExistsIsFolder(const std::string& path, bool& outIsFolder);
// Exists and is not a folder / exists and is a folder (links followed).
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// The path itself (not followed) is a symbolic link.
bool IsSymbolicLink(const std::string& path);

// Results of CheckPathLinks.
enum PathLinkResult : int {
  kPathHasNoLinks = 0,
  kPathIsSymbolicLink = 1,
  kPathParentIsSymbolicLink = 2,
  kPathHasHardLinks = 3,
};

// Checks, in this order: the path itself is a symbolic link (1); with `checkHardLinks`, it has more
// than one hard link (3); with `checkParents`, one of its parent folders is a symbolic link (2).
// Otherwise 0. Trailing slashes are ignored ("dir/" is "dir"). The parent walk stops when the
// parent no longer changes or at "/var", which is not tested.
int CheckPathLinks(const std::string& path, bool checkParents, bool checkHardLinks);

// The mount point of the file system holding `path` (which must start with "/"); a path that does
// not exist or is too long is retried with its parent folder.
bool GetMountPoint(const std::string& path, std::string& outMountPoint);
// The path is, byte for byte, the mount point of its file system.
bool IsVolumeRoot(const std::string& path);
// A volume root, one of the fixed system folders, or the console user's home folder: folders that
// are never deleted. Comparison is case-sensitive, after repeated and trailing "/" are removed.
bool IsSpecialPath(const std::string& path, AbstractLogger* logger = nullptr);
// The name equals its own last path component.
bool IsBareFileName(const std::string& name);

// --- Path strings
// ---------------------------------------------------------------------------------- Repeated and
// trailing "/" are normalised, except where an operation says otherwise.

// `path` becomes `path` + "/" + `component`.
bool JoinPath(std::string& path, const std::string& component);
// Drops the last component ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
bool RemoveLastPathComponent(std::string& path);
// Drops the extension of the last component ("/a/b.txt" -> "/a/b").
bool RemovePathExtension(std::string& path);
// Adds "." + `extension` to the last component; false for an empty path or an extension with "/".
bool AppendPathExtension(std::string& path, const std::string& extension);
// RemovePathExtension, then AppendPathExtension.
bool ReplacePathExtension(std::string& path, const std::string& extension);
// The text after the last "." of the whole path, also when that dot lies in a folder name; false
// when there is no "." or the path is empty.
bool GetPathExtension(const std::string& path, std::string& outExtension);
// The last component, as basename gives it. False for an empty path.
bool GetFileName(const std::string& path, std::string& outName);
// False for an empty path; otherwise `path` becomes its parent as dirname gives it ("." for a bare
// name).
bool GetParentFolder(std::string& path);
// False when either is empty. Strips every leading "/" from `component`, adds one "/" to `path`
// unless it already ends with one, then appends the rest. No other normalisation.
bool AppendPathComponent(std::string& path, const std::string& component);

// --- File operations
// -------------------------------------------------------------------------------

// One rename; logs the error on failure.
bool RenamePath(const std::string& from, const std::string& to, AbstractLogger* logger = nullptr);
// True when nothing exists at the path; otherwise removes it (a file, a link or an empty folder)
// and returns whether that worked.
bool DeleteFile(const std::string& path);
// Copies a file, a link (as a link) or a whole folder to `destination`, which must not exist
// (with `overwrite`, an existing destination file is deleted first). Missing parent folders of the
// destination are created. Files are created exclusively, never through a link. A destination
// that is the source itself (another spelling of it, or another hard link) is refused untouched.
bool CopyFile(const std::string& source, const std::string& destination, bool overwrite,
              AbstractLogger* logger = nullptr);
// Writes the bytes of `source` into `destination`, creating or truncating it. Unless
// `skipLinkCheck`, a symbolic link at the destination is deleted and replaced by a regular file,
// and a destination whose parent folder is a link, or which has several hard links, is refused.
// The source must be a regular file (a FIFO is refused without waiting), and a destination that
// is the source itself, under any name or through a link, is refused and left as it is.
// True when every byte was written and the destination closed cleanly.
bool CopyFileContents(const std::string& source, const std::string& destination,
                      bool skipLinkCheck = false);
// Copies the remaining bytes of the open file `from` into the open file `to`, for callers that
// open and check both ends themselves. True when every byte was read and written.
bool CopyFileBytes(int from, int to);
// Creates the folder and every missing parent (existing ones are fine) with default permissions.
bool CreateFolder(const std::string& path, AbstractLogger* logger = nullptr);
bool CreateFolderTree(const std::string& path);
// Removes the folder and everything below it. Special paths are refused. The walk never follows a
// symbolic link: a link met anywhere, also one swapped in for a folder during the walk, is removed
// as a link and what it points to is left alone.
bool DeleteFolder(const std::string& path, AbstractLogger* logger = nullptr);
// Removes whatever is at `path` (a file, a link, or a folder with its whole content) without
// following any symbolic link below the path's parent folder, and without the special-path check.
// True when nothing is left at the path. For clean-up of folders the program itself owns.
bool DeletePathNoFollow(const std::string& path, int* outErrno = nullptr);
// Removes the entry `name` of the open folder `folderFd` (a file, a link or a folder with its whole
// content) without ever following a symbolic link. Returns 0 when nothing is left at the name,
// otherwise the first error met. For folders the caller holds open without following links.
int RemoveEntryAt(int folderFd, const std::string& name);
// Size of the file from its attributes.
bool GetFileSize(const std::string& path, uint64_t& outBytes);
// Local date of now plus `dayOffset` days, "%Y-%m-%d".
bool GetDateString(int dayOffset, std::string& out);
// Local time of now, "%Y-%m-%d %H-%M-%S".
bool GetTimestampString(std::string& out);

// --- Versions
// ----------------------------------------------------------------------------------------

// The "CFBundleShortVersionString" of the bundle's Contents/Info.plist. False when the file does
// not exist, is not a dictionary or lacks the key.
bool GetBundleVersion(const std::string& bundlePath, std::string& outVersion);

// The "CFBundleVersion" of the property list that a dynamic library carries in its "__info_plist"
// section, parsed into `outNumbers`. Thin 64-bit Mach-O images are searched in their "__TEXT"
// segment; a universal file is handed to GetUniversalDynamicLibraryVersion; a library in another
// format that the system loads is searched for a section of that name (platform/library_info.h).
// Every offset and size read from the file is checked against the file before it is used.
bool GetDynamicLibraryVersion(const std::string& path, VersionNumbers& outNumbers,
                              AbstractLogger* logger = nullptr);
// The same for a universal file: only the image of its first architecture is searched.
bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionNumbers& outNumbers,
                                       AbstractLogger* logger = nullptr);

// The searches over the bytes of a whole file, without the messages about the file itself:
// a thin image (64-bit Mach-O or ELF) and a universal file. `outNumbers` is untouched on failure.
bool ReadThinLibraryVersion(const unsigned char* bytes, size_t length, VersionNumbers& outNumbers);
bool ReadUniversalLibraryVersion(const unsigned char* bytes, size_t length,
                                 VersionNumbers& outNumbers, AbstractLogger* logger = nullptr);

}  // namespace feyda
