#include "updater/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "platform/standard_folders.h"
#include "updater/program_runs.h"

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

// Detaches what an earlier run left attached in its temporary folder `folder` (root's 0700, so
// nobody else can have made anything in it). True when nothing stays mounted there.
bool DetachLeftoverMounts(feyda::Logger& log, const std::string& folder) {
  const std::string prefix = kMountFolderPrefix;
  bool allDetached = true;
  for (const std::string& name : Names(folder)) {
    if (name.compare(0, prefix.size(), prefix) != 0 || !IsUuidText(name.substr(prefix.size()))) {
      continue;
    }
    const std::string path = folder + "/" + name;
    struct stat info;
    // A folder, never a link (which could lead to anybody's volume).
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (!feyda::IsVolumeRoot(path)) continue;  // an empty mount folder goes with its folder
    if (!RunDiskImageTool({"detach", path, "-quiet"}).empty()) {
      log.Warn("", "A disk image that an earlier run attached at (%s) could not be detached.",
               path.c_str());
      allDetached = false;
      continue;
    }
    log.Warn("", "Detached the disk image that an earlier run left attached at (%s).",
             path.c_str());
  }
  return allDetached;
}

// The temporary folders of earlier runs, found by their name alone (a folder full of other names
// costs one read of the folder), with what they hold: the self-update's copy and its mount point.
void RemoveLeftoverTemporaryFolders(feyda::Logger& log) {
  for (const std::string& path : platform::EarlierTemporaryFolders()) {
    if (feyda::IsVolumeRoot(path)) continue;  // never anything mounted
    // A folder that still holds an attached image stays, so that nothing below a mount is
    // deleted; a later run tries again.
    if (!DetachLeftoverMounts(log, path)) continue;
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
  // Each temporary folder's mounts are detached before it goes.
  RemoveLeftoverTemporaryFolders(log);
  RemoveLeftoverPipes(log);
}

}  // namespace updater
