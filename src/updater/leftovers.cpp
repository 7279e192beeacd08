#include "updater/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "platform/standard_folders.h"
#include "platform/volumes.h"
#include "updater/kestrunner_support.h"

namespace updater {

namespace {

// TarnSetup's pipes: "/tmp/" + a UUID + one of these.
const char* const kPipeSuffixes[] = {"_IN", "_OUT"};

// The names in `folder` (no "." or "..").
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Root's alone, of the kind asked for, seen without following a link.
bool RootsAlone(const std::string& path, mode_t kind, mode_t mode) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind && info.st_uid == 0 &&
         (info.st_mode & 07777) == mode;
}

void DetachLeftoverMounts(feyda::Logger& log) {
  std::string folder;
  if (!platform::TemporaryItemsFolder(folder)) return;
  const std::string prefix = kMountFolderPrefix;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  // Each entry is judged by what it is alone (its own stat, and whether it is a mount root),
  // never by reading the system's whole mount table: a folder full of planted names costs two
  // calls each. A folder, never a link (which could lead to anybody's volume); an empty folder
  // must be root's 0700, and a mount counts only when its root is root's (a user may attach
  // images of her own on a Mac).
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || !IsUuidText(name.substr(prefix.size()))) {
      continue;
    }
    struct stat info;
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      continue;
    }
    unsigned owner = 0;
    int mountRoot = platform::IsMountRoot(dirfd(dir), name.c_str(), owner);
    if (mountRoot < 0) {
      // The system cannot tell of the entry alone: ask the mount table for this one.
      mountRoot = feyda::IsVolumeRoot(folder + "/" + name) ? 1 : 0;
      owner = info.st_uid;
    }
    const bool rootsEmptyFolder = info.st_uid == 0 && (info.st_mode & 07777) == 0700;
    if ((mountRoot == 1 && owner == 0) || (mountRoot == 0 && rootsEmptyFolder)) {
      candidates.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : candidates) {
    const std::string path = folder + "/" + name;
    const bool mounted = feyda::IsVolumeRoot(path);
    if (!mounted && !RootsAlone(path, S_IFDIR, 0700)) continue;
    if (mounted) {
      if (!RunDiskImageTool({"detach", path, "-quiet"}).empty()) {
        log.Warn("", "A disk image that an earlier run attached at (%s) could not be detached.",
                 path.c_str());
        continue;
      }
      log.Warn("", "Detached the disk image that an earlier run left attached at (%s).",
               path.c_str());
    } else {
      log.Warn("", "Removed the mount folder (%s) that an earlier run left.", path.c_str());
    }
    rmdir(path.c_str());
  }
}

void RemoveLeftoverTemporaryFolders(feyda::Logger& log) {
  for (const std::string& path : platform::EarlierTemporaryFolders()) {
    if (feyda::IsVolumeRoot(path)) continue;  // never anything mounted
    if (feyda::DeletePathNoFollow(path)) {
      log.Warn("", "Removed the temporary folder (%s) that an earlier run left.", path.c_str());
    }
  }
}

void RemoveLeftoverPipes(feyda::Logger& log) {
  const std::string folder = "/tmp";
  for (const std::string& name : Names(folder)) {
    for (const char* suffix : kPipeSuffixes) {
      const std::string end = suffix;
      if (name.size() != 36 + end.size() || name.compare(36, std::string::npos, end) != 0 ||
          !IsUuidText(name.substr(0, 36))) {
        continue;
      }
      const std::string path = folder + "/" + name;
      if (RootsAlone(path, S_IFIFO, 0600) && unlink(path.c_str()) == 0) {
        log.Warn("", "Removed the TarnSetup pipe (%s) that an earlier run left.", path.c_str());
      }
    }
  }
}

}  // namespace

void CleanUpAfterInterruptedRun(feyda::Logger& log) {
  // Mounts first: a mounted image's copy lies in a temporary folder.
  DetachLeftoverMounts(log);
  RemoveLeftoverTemporaryFolders(log);
  RemoveLeftoverPipes(log);
}

}  // namespace updater
