#include "feyda/utils/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "feyda/log_core/log_level.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/file_descriptor.h"
#include "feyda/utils/file_utils_test_hooks.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/trusted_path.h"
#include "platform/byte_reader.h"
#include "platform/file_reader.h"
#include "platform/file_times.h"
#include "platform/library_info.h"
#include "platform/paths.h"
#include "platform/property_list.h"
#include "platform/volumes.h"

namespace feyda {

namespace {

constexpr char kSource[] = "FileUtils";

// Folders that are never deleted, compared byte for byte.
const char* const kSystemPaths[] = {
    "/Applications",
    "/Library",
    "/Library/Application Support",
    "/Library/Preferences",
    "/System",
    "/Users",
    "/usr",
    "/var",
    "/bin",
    "/sbin",
    "/etc",
    "/private",
    "/usr/local",
};

DeleteWalkHook g_deleteWalkHook = nullptr;

// Collapses repeated slashes and drops a trailing one (but keeps "/").
std::string StandardizeSlashes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// basename(3) without touching its argument.
std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

// dirname(3) without touching its argument.
std::string DirName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

// Copies the remaining bytes of `from` into `to` in blocks of 4096 bytes.
bool CopyBytes(int from, int to) {
  char block[4096];
  for (;;) {
    const ssize_t n = read(from, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, block, static_cast<size_t>(n))) return false;
  }
}

// Removes everything inside the open folder `dirFd`. Returns 0 or the first error met.
int RemoveContents(int dirFd);

// Removes the entry `name` of the open folder `dirFd`, whatever it is, never following a link.
// Returns 0 when nothing is left at the name, otherwise the error.
int RemoveEntry(int dirFd, const char* name) {
  // A folder may be swapped for a link, or back, between the looks below; a few rounds settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat info;
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return 0;
      if (errno == EISDIR || errno == EPERM) continue;  // became a folder meanwhile
      return errno;
    }
    if (g_deleteWalkHook != nullptr) g_deleteWalkHook(dirFd, name);
    FileDescriptor child(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) continue;  // no longer a folder: look again
      if (errno == ENOENT) return 0;
      return errno;
    }
    const int error = RemoveContents(child.get());
    child.Reset();
    if (error != 0) return error;
    if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno == ENOTDIR) continue;
    return errno;
  }
  return EAGAIN;
}

// The names in a folder, without "." and "..". Returns 0 or the error met while listing.
int ListNames(int dirFd, std::vector<std::string>& names) {
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), closedir);
  if (dir == nullptr) {
    const int error = errno;
    close(listFd);
    return error;
  }
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  return errno;
}

int RemoveContents(int dirFd) {
  std::vector<std::string> names;
  int firstError = ListNames(dirFd, names);
  for (const std::string& name : names) {
    const int error = RemoveEntry(dirFd, name.c_str());
    if (firstError == 0) firstError = error;
  }
  return firstError;
}

// Copies one item (file, link or folder with its content) to a destination that must not exist.
bool CopyItem(const std::string& source, const std::string& destination) {
  struct stat info;
  if (lstat(source.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t n = readlink(source.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    return symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(),
                   destination.c_str()) == 0;
  }
  if (S_ISDIR(info.st_mode)) {
    if (mkdir(destination.c_str(), 0700) != 0) return false;
    FileDescriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (!folder.valid() || ListNames(folder.get(), names) != 0) return false;
    for (const std::string& name : names) {
      if (!CopyItem(source + "/" + name, destination + "/" + name)) return false;
    }
    return chmod(destination.c_str(), info.st_mode & 0777) == 0;
  }
  if (!S_ISREG(info.st_mode)) return false;
  FileDescriptor from(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return false;
  // Exclusive creation: an existing file or a link planted at the destination makes the copy fail.
  FileDescriptor to(
      open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return false;
  bool ok = CopyBytes(from.get(), to.get()) && fchmod(to.get(), info.st_mode & 0777) == 0;
  if (ok) platform::CopyFileTimes(from.get(), to.get());
  ok = to.Close() && ok;
  if (!ok) unlink(destination.c_str());  // never leave half a copy behind
  return ok;
}

}  // namespace

void SetDeleteWalkHookForTesting(DeleteWalkHook hook) { g_deleteWalkHook = hook; }

bool CopyFileBytes(int from, int to) { return CopyBytes(from, to); }

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int RemoveEntryAt(int folderFd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return EINVAL;
  }
  return RemoveEntry(folderFd, name.c_str());
}

// --- Tests
// -----------------------------------------------------------------------------------------

bool PathExists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

bool PathExistsIsFolder(const std::string& path, bool& outIsFolder) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    outIsFolder = false;
    return false;
  }
  outIsFolder = S_ISDIR(info.st_mode);
  return true;
}

bool FileExists(const std::string& path) {
  bool isFolder = false;
  return PathExistsIsFolder(path, isFolder) && !isFolder;
}

bool FolderExists(const std::string& path) {
  bool isFolder = false;
  return PathExistsIsFolder(path, isFolder) && isFolder;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int CheckPathLinks(const std::string& given, bool checkParents, bool checkHardLinks) {
  // "dir/" names the same entry as "dir"; looked up with the slash, a link would be followed.
  const std::string path = StandardizeSlashes(given);
  struct stat info;
  const bool exists = !path.empty() && lstat(path.c_str(), &info) == 0;
  if (exists && S_ISLNK(info.st_mode)) return kPathIsSymbolicLink;
  if (checkHardLinks && exists && !S_ISDIR(info.st_mode) && info.st_nlink > 1) {
    return kPathHasHardLinks;
  }
  if (checkParents) {
    // "/var" is itself a link on the system, and everything below it would otherwise be refused.
    std::string current = path;
    for (;;) {
      const std::string parent = DirName(current);
      if (parent == current || parent == "/var") break;
      if (IsSymbolicLink(parent)) return kPathParentIsSymbolicLink;
      current = parent;
    }
  }
  return kPathHasNoLinks;
}

bool GetMountPoint(const std::string& path, std::string& outMountPoint) {
  if (path.empty() || path[0] != '/') return false;
  std::string current = path;
  for (;;) {
    std::string mountPoint;
    const int error = platform::MountPointOf(current, mountPoint);
    if (error == 0) {
      outMountPoint = mountPoint;
      return true;
    }
    if (error != ENOENT && error != ENAMETOOLONG) return false;
    const std::string parent = DirName(current);
    if (parent == current) return false;
    current = parent;
  }
}

bool IsVolumeRoot(const std::string& path) {
  std::string mountPoint;
  return GetMountPoint(path, mountPoint) && mountPoint == path;
}

bool IsSpecialPath(const std::string& path, AbstractLogger* logger) {
  // "/Applications/", "/./Applications" and "/Users/../Applications" name "/Applications" as well
  // and are just as special.
  const std::string standard = platform::StandardizePath(path);
  if (IsVolumeRoot(standard)) {
    if (logger != nullptr) {
      logger->Log(feyda::WARN, "", kSource, "Path %s is a special path: Volume Root", path.c_str());
    }
    return true;
  }
  bool special = false;
  for (const char* systemPath : kSystemPaths) {
    if (standard == systemPath) special = true;
  }
  std::string home;
  if (!special && GetFolderPath(UserHomeFolder, home) &&
      standard == platform::StandardizePath(home)) {
    special = true;
  }
  if (special && logger != nullptr) {
    logger->Log(feyda::WARN, "", kSource, "Path %s is a special path: System path", path.c_str());
  }
  return special;
}

bool IsBareFileName(const std::string& name) { return !name.empty() && BaseName(name) == name; }

// --- Path strings
// ------------------------------------------------------------------------------------

bool JoinPath(std::string& path, const std::string& component) {
  if (path.empty()) {
    path = StandardizeSlashes(component);
  } else if (!component.empty()) {
    path = StandardizeSlashes(path + "/" + component);
  } else {
    path = StandardizeSlashes(path);
  }
  return true;
}

bool RemoveLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  const std::string standard = StandardizeSlashes(path);
  const size_t slash = standard.rfind('/');
  if (standard == "/") {
    path = "/";
  } else if (slash == std::string::npos) {
    path.clear();
  } else if (slash == 0) {
    path = "/";
  } else {
    path = standard.substr(0, slash);
  }
  return true;
}

bool RemovePathExtension(std::string& path) {
  if (path.empty()) return false;
  std::string standard = StandardizeSlashes(path);
  const size_t slash = standard.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = standard.rfind('.');
  // A leading dot names a hidden file, it does not start an extension.
  if (dot != std::string::npos && dot > nameStart) standard.erase(dot);
  path = standard;
  return true;
}

bool AppendPathExtension(std::string& path, const std::string& extension) {
  if (path.empty() || extension.find('/') != std::string::npos) return false;
  const std::string standard = StandardizeSlashes(path);
  if (standard == "/") return false;
  path = extension.empty() ? standard : standard + "." + extension;
  return true;
}

bool ReplacePathExtension(std::string& path, const std::string& extension) {
  std::string edited = path;
  if (!RemovePathExtension(edited) || !AppendPathExtension(edited, extension)) return false;
  path = edited;
  return true;
}

bool GetPathExtension(const std::string& path, std::string& outExtension) {
  const size_t dot = path.rfind('.');
  if (path.empty() || dot == std::string::npos) return false;
  outExtension = path.substr(dot + 1);
  return true;
}

bool GetFileName(const std::string& path, std::string& outName) {
  if (path.empty()) return false;
  outName = BaseName(path);
  return true;
}

bool GetParentFolder(std::string& path) {
  if (path.empty()) return false;
  path = DirName(path);
  return true;
}

bool AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  const size_t start = component.find_first_not_of('/');
  if (path.back() != '/') path += '/';
  if (start != std::string::npos) path.append(component, start, std::string::npos);
  return true;
}

// --- File operations
// -------------------------------------------------------------------------------

bool RenamePath(const std::string& from, const std::string& to, AbstractLogger* logger) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  const int error = errno;
  if (logger != nullptr) {
    logger->Log(feyda::ERROR, "", kSource,
                "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
                strerror(error), from.c_str(), to.c_str());
  }
  return false;
}

bool DeleteFile(const std::string& path) {
  struct stat info;
  if (path.empty()) return false;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISDIR(info.st_mode)) return rmdir(path.c_str()) == 0;
  return unlink(path.c_str()) == 0;
}

bool CopyFile(const std::string& source, const std::string& destination, bool overwrite,
              AbstractLogger* logger) {
  // The source itself under another spelling: deleting the "destination" would delete the source.
  struct stat from, to;
  if (!source.empty() && !destination.empty() && lstat(source.c_str(), &from) == 0 &&
      lstat(destination.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    if (logger != nullptr) {
      logger->Log(feyda::ERROR, "", kSource, "Error Failed to copy src file '%s' to dst file '%s'.",
                  source.c_str(), destination.c_str());
    }
    return false;
  }
  if (overwrite && FileExists(source) && !DeleteFile(destination)) {
    if (logger != nullptr) {
      logger->Log(feyda::ERROR, "", kSource, "Unable to delete destination file '%s'.",
                  destination.c_str());
    }
    return false;
  }
  std::string parent = destination;
  if (GetParentFolder(parent)) CreateFolder(parent, nullptr);
  if (source.empty() || destination.empty() || !CopyItem(source, destination)) {
    if (logger != nullptr) {
      logger->Log(feyda::ERROR, "", kSource, "Error Failed to copy src file '%s' to dst file '%s'.",
                  source.c_str(), destination.c_str());
    }
    return false;
  }
  return true;
}

bool CopyFileContents(const std::string& source, const std::string& destination,
                      bool skipLinkCheck) {
  if (!skipLinkCheck) {
    const int links = CheckPathLinks(destination, true, true);
    if (links == kPathIsSymbolicLink && !DeleteFile(destination)) return false;
    if (links == kPathParentIsSymbolicLink || links == kPathHasHardLinks) return false;
  }
  // Only a regular file is copied: a FIFO at the source would otherwise stall the copy.
  platform::RegularFile from;
  if (from.Open(source, UINT64_MAX) != 0) return false;
  struct stat sourceInfo;
  if (fstat(from.fd(), &sourceInfo) != 0) return false;
  // With the link check, a link planted after the check is not followed either, and a FIFO
  // planted at the path opens at once (or fails) instead of blocking until someone reads it; it
  // is refused below like any other file that is not regular.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (skipLinkCheck ? 0 : O_NOFOLLOW | O_NONBLOCK);
  FileDescriptor to(open(destination.c_str(), flags, 0666));
  if (!to.valid()) return false;
  struct stat info;
  if (fstat(to.get(), &info) != 0) return false;
  // Truncate only after looking at what was opened, so that a hard link made after the check
  // cannot make us empty another file.
  if (!skipLinkCheck && (!S_ISREG(info.st_mode) || info.st_nlink > 1)) return false;
  // Copying a file onto itself (under another name or through a link) would empty it.
  if (info.st_dev == sourceInfo.st_dev && info.st_ino == sourceInfo.st_ino) return false;
  if (S_ISREG(info.st_mode) && ftruncate(to.get(), 0) != 0) return false;
  const bool copied = CopyBytes(from.fd(), to.get());
  from.Close();
  return to.Close() && copied;
}

bool CreateFolder(const std::string& path, AbstractLogger* logger) {
  bool ok = !path.empty();
  for (size_t slash = path.find('/', 1); ok; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && mkdir(prefix.c_str(), 0777) != 0 &&
        (errno != EEXIST || !FolderExists(prefix))) {
      ok = false;
    }
    if (slash == std::string::npos) break;
  }
  if (!ok && logger != nullptr) {
    logger->Log(feyda::ERROR, "", kSource, "Failed to create directory at path ex %s ",
                path.c_str());
  }
  return ok;
}

bool CreateFolderTree(const std::string& path) { return CreateFolder(path, nullptr); }

namespace {

// Opens the folder `path` without following a link that someone other than root could have
// planted (see OpenFolderWithoutUserLinks). Returns 0 with `outFolder` set, or the error (ELOOP
// for such a link).
int OpenFolderNoFollow(const std::string& path, FileDescriptor& outFolder) {
  const int fd = OpenFolderWithoutUserLinks(path.empty() ? "." : path);
  if (fd < 0) return errno;
  outFolder = FileDescriptor(fd);
  return 0;
}

// Splits `path` (already normalised) into its folder, opened as OpenFolderNoFollow opens it, and
// its last component. EINVAL when there is no last component to remove.
int OpenParentNoFollow(const std::string& path, FileDescriptor& outParent, std::string& outName) {
  const std::string name = BaseName(path);
  if (path.empty() || name == "/" || name == "." || name == "..") return EINVAL;
  outName = name;
  return OpenFolderNoFollow(DirName(path), outParent);
}

bool HasDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "." || part == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The folder `info` describes is one of the protected folders however it was reached (another
// spelling, a link, a bind mount), or a mount point: its device differs from that of `parent`.
bool IsProtectedFolder(const struct stat& info, const struct stat& parent) {
  if (!S_ISDIR(info.st_mode)) return false;
  if (info.st_dev != parent.st_dev) return true;
  auto same = [&info](const std::string& path) {
    struct stat other;
    return !path.empty() && stat(path.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
           other.st_ino == info.st_ino;
  };
  for (const char* systemPath : kSystemPaths) {
    if (same(systemPath)) return true;
  }
  std::string home;
  return GetFolderPath(UserHomeFolder, home) && same(home);
}

}  // namespace

bool DeletePathNoFollow(const std::string& path, int* outErrno) {
  auto fail = [outErrno](int error) {
    if (outErrno != nullptr) *outErrno = error;
    return false;
  };
  // Without the special-path check, a path with "." or ".." in it is refused rather than guessed
  // at.
  if (HasDotComponent(path)) return fail(EINVAL);
  FileDescriptor parent;
  std::string name;
  int error = OpenParentNoFollow(StandardizeSlashes(path), parent, name);
  if (error == 0) error = RemoveEntry(parent.get(), name.c_str());
  return error == 0 ? true : fail(error);
}

bool DeleteFolder(const std::string& path, AbstractLogger* logger) {
  if (path.empty()) return false;
  auto refuse = [&] {
    if (logger != nullptr) {
      logger->Log(feyda::WARN, "", kSource, "Directory to delete: %s is a special path, skipping.",
                  path.c_str());
    }
    return false;
  };
  if (IsSpecialPath(path, logger)) return refuse();
  FileDescriptor parent;
  std::string name;
  int error = OpenParentNoFollow(platform::StandardizePath(path), parent, name);
  struct stat info, parentInfo;
  if (error == 0 && (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                     fstat(parent.get(), &parentInfo) != 0)) {
    error = errno;
  }
  if (error == 0) {
    // Whatever the spelling, the folder itself is compared with the protected ones.
    if (IsProtectedFolder(info, parentInfo)) return refuse();
    error = RemoveEntry(parent.get(), name.c_str());
  }
  if (error != 0) {
    if (logger != nullptr) {
      logger->Log(feyda::WARN, "", kSource, "Failed to remove file. Error: %s", strerror(error));
    }
    return false;
  }
  if (logger != nullptr) {
    logger->Log(feyda::INFO, "", kSource,
                "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(), 1);
  }
  return true;
}

bool GetFileSize(const std::string& path, uint64_t& outBytes) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  outBytes = static_cast<uint64_t>(info.st_size);
  return true;
}

namespace {

bool FormatLocalTime(time_t when, const char* format, std::string& out) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return false;
  char text[64];
  const size_t length = strftime(text, sizeof text, format, &local);
  if (length == 0) return false;
  out.assign(text, length);
  return true;
}

}  // namespace

bool GetDateString(int dayOffset, std::string& out) {
  return FormatLocalTime(time(nullptr) + static_cast<time_t>(dayOffset) * 86400, "%Y-%m-%d", out);
}

bool GetTimestampString(std::string& out) {
  return FormatLocalTime(time(nullptr), "%Y-%m-%d %H-%M-%S", out);
}

// --- Versions
// ----------------------------------------------------------------------------------------

bool GetBundleVersion(const std::string& bundlePath, std::string& outVersion) {
  std::string infoPath = bundlePath;
  if (!AppendPathComponent(infoPath, "/Contents/Info.plist")) return false;
  platform::PropertyValue info;
  if (!platform::ReadPropertyListFile(infoPath, info) || !info.IsDictionary()) return false;
  const std::string* version = info.FindString("CFBundleShortVersionString");
  if (version == nullptr) return false;
  outVersion = *version;
  return true;
}

namespace {

constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagicSwapped = 0xbebafeca;
constexpr uint32_t kLoadSegment64 = 0x19;
constexpr size_t kMachHeader64Size = 32;
constexpr size_t kSegment64Size = 72;
constexpr size_t kSection64Size = 80;
constexpr size_t kFatHeaderSize = 8;
constexpr size_t kFatArchSize = 20;
// The largest library file examined; the maker's libraries are a small fraction of it.
constexpr uint64_t kMaxLibraryBytes = 1ull << 30;

using platform::Big32;
using platform::InBounds;
using platform::Little32;
using platform::Little64;

// A fixed-size name field (segment or section) equals `name`.
bool NameIs(const unsigned char* field, const char* name) {
  const size_t length = strlen(name);
  return memcmp(field, name, length) == 0 && (length == 16 || field[length] == '\0');
}

// The version in an embedded property list: a dictionary with a "CFBundleVersion" string.
bool VersionFromInfoPlist(const unsigned char* bytes, uint64_t size, VersionNumbers& out) {
  platform::PropertyValue info;
  if (!platform::ParsePropertyList(bytes, static_cast<size_t>(size), info) ||
      !info.IsDictionary()) {
    return false;
  }
  const std::string* version = info.FindString("CFBundleVersion");
  if (version == nullptr) return false;
  VersionNumbers numbers = out;
  ParseVersion(*version, numbers);
  out = numbers;
  return true;
}

// Walks the load commands of the 64-bit image at `slice` for a "__TEXT" segment whose
// "__info_plist" section holds the version. Section offsets are relative to the image. With a
// logger, every command and every 64-bit segment is described.
bool SearchImage(const unsigned char* bytes, size_t length, size_t slice, VersionNumbers& out,
                 AbstractLogger* logger) {
  if (!InBounds(slice, kMachHeader64Size, length)) return false;
  const unsigned char* header = bytes + slice;
  const uint32_t commands = Little32(header + 16);
  uint64_t offset = slice + kMachHeader64Size;
  for (uint32_t i = 0; i < commands; ++i) {
    if (!InBounds(offset, 8, length)) return false;
    const uint32_t type = Little32(bytes + offset);
    const uint32_t size = Little32(bytes + offset + 4);
    if (logger != nullptr) logger->Log(feyda::INFO, "", kSource, "Type of load command 0x%x", type);
    // A command smaller than its own header, or reaching past the file, ends the walk.
    if (size < 8 || !InBounds(offset, size, length)) return false;
    if (type == kLoadSegment64 && size >= kSegment64Size) {
      const unsigned char* segment = bytes + offset;
      const uint32_t sections = Little32(segment + 64);
      if (logger != nullptr) {
        char name[17] = {};
        memcpy(name, segment + 8, 16);
        logger->Log(feyda::INFO, "", kSource, "Segment loaded: %s and it contains sections: %d",
                    name, static_cast<int>(sections));
      }
      if (NameIs(segment + 8, "__TEXT")) {
        for (uint64_t s = 0; s < sections; ++s) {
          const uint64_t at = kSegment64Size + s * kSection64Size;
          if (at + kSection64Size > size) break;  // the sections must lie inside the command
          const unsigned char* section = segment + at;
          if (!NameIs(section, "__info_plist")) continue;
          const uint64_t dataSize = Little64(section + 40);
          const uint64_t dataOffset = uint64_t{slice} + Little32(section + 48);
          if (InBounds(dataOffset, dataSize, length) &&
              VersionFromInfoPlist(bytes + dataOffset, dataSize, out)) {
            return true;
          }
        }
      }
    }
    offset += size;
  }
  return false;
}

// The version in an "__info_plist" section of a library in the system's own format.
bool SearchNativeLibrary(const unsigned char* bytes, size_t length, VersionNumbers& out) {
  std::vector<platform::ByteRange> sections;
  if (!platform::FindInfoPlistSections(bytes, length, sections)) return false;
  for (const platform::ByteRange& section : sections) {
    if (VersionFromInfoPlist(bytes + section.offset, section.size, out)) return true;
  }
  return false;
}

// A read-only mapping of a whole file, released with the object.
class MappedFile {
 public:
  // Opens and maps `path`, writing the failure messages of the version lookups. Only a regular
  // file within kMaxLibraryBytes is mapped; a FIFO at the path is refused without waiting.
  MappedFile(const std::string& path, AbstractLogger* logger) {
    const int error = file_.Open(path, kMaxLibraryBytes);
    if (error != 0) {
      Say(logger,
          error == EISDIR || error == EINVAL || error == EFBIG
              ? "Error Failed map the dylib %s while getting its version"
              : "Error Failed open the dylib %s while getting its version",
          path);
      return;
    }
    void* data = file_.size() > 0 ? mmap(nullptr, static_cast<size_t>(file_.size()), PROT_READ,
                                         MAP_PRIVATE, file_.fd(), 0)
                                  : MAP_FAILED;
    if (data == MAP_FAILED) {
      Say(logger, "Error Failed map the dylib %s while getting its version", path);
      return;
    }
    data_ = static_cast<const unsigned char*>(data);
    length_ = static_cast<size_t>(file_.size());
  }
  ~MappedFile() { Release(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void Release() {
    if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), length_);
    data_ = nullptr;
    file_.Close();
  }
  const unsigned char* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  static void Say(AbstractLogger* logger, const char* format, const std::string& path) {
    if (logger != nullptr) logger->Log(feyda::ERROR, "", kSource, format, path.c_str());
  }

  platform::RegularFile file_;
  const unsigned char* data_ = nullptr;
  size_t length_ = 0;
};

bool Conclude(bool found, const std::string& path, AbstractLogger* logger) {
  if (logger != nullptr) {
    if (found) {
      logger->Log(feyda::INFO, "", kSource, "Version for the dylib %s successfully obtained",
                  path.c_str());
    } else {
      logger->Log(feyda::ERROR, "", kSource, "Error Failed to get the dylib %s  version",
                  path.c_str());
    }
  }
  return found;
}

}  // namespace

bool ReadThinLibraryVersion(const unsigned char* bytes, size_t length, VersionNumbers& outNumbers) {
  if (bytes == nullptr || length < 4) return false;
  if (Little32(bytes) != kMachMagic64) return SearchNativeLibrary(bytes, length, outNumbers);
  if (length < kMachHeader64Size) return false;
  if (Little32(bytes + 16) == 0) return false;  // an image without load commands
  return SearchImage(bytes, length, 0, outNumbers, nullptr);
}

bool ReadUniversalLibraryVersion(const unsigned char* bytes, size_t length,
                                 VersionNumbers& outNumbers, AbstractLogger* logger) {
  if (bytes == nullptr || length < kFatHeaderSize + kFatArchSize) return false;
  if (Big32(bytes) != kFatMagic && Little32(bytes) != kFatMagic) return false;
  if (Big32(bytes + 4) == 0) return false;  // no architectures at all
  const uint32_t slice = Big32(bytes + kFatHeaderSize + 8);
  if (!InBounds(slice, kMachHeader64Size, length)) return false;
  const uint32_t magic = Little32(bytes + slice);
  if (magic != kMachMagic64) {
    if (logger != nullptr)
      logger->Log(feyda::ERROR, "", kSource, "magic value of dylib not matched %x", magic);
    return false;
  }
  return SearchImage(bytes, length, slice, outNumbers, logger);
}

bool GetDynamicLibraryVersion(const std::string& path, VersionNumbers& outNumbers,
                              AbstractLogger* logger) {
  MappedFile file(path, logger);
  if (file.data() == nullptr) return false;
  const uint32_t magic = file.length() >= 4 ? Little32(file.data()) : 0;
  if (magic == kFatMagic || magic == kFatMagicSwapped) {
    if (logger != nullptr) {
      logger->Log(feyda::INFO, "", kSource,
                  "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion "
                  "method");
    }
    file.Release();
    return GetUniversalDynamicLibraryVersion(path, outNumbers, logger);
  }
  const bool found = ReadThinLibraryVersion(file.data(), file.length(), outNumbers);
  file.Release();
  return Conclude(found, path, logger);
}

bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionNumbers& outNumbers,
                                       AbstractLogger* logger) {
  MappedFile file(path, logger);
  if (file.data() == nullptr) return false;
  const bool found = ReadUniversalLibraryVersion(file.data(), file.length(), outNumbers, logger);
  file.Release();
  return Conclude(found, path, logger);
}

}  // namespace feyda
