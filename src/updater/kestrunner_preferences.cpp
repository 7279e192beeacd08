// Lifting and restoring the administrator's suppression of the updater in its preference file,
// and putting the file back when an earlier run was ended in between.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/trusted_path.h"
#include "feyda/utils/xml_parser.h"
#include "updater/kestrunner.h"
#include "updater/program_runs.h"
#include "updater/run_output.h"

namespace {

constexpr char kAdminPrefsSuffix[] = "/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat";
constexpr char kSuppressedQuery[] = "/Preferences/Suppressed";

// A preference file is a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxPreferenceFileBytes = 1 << 20;
// A backup is written under this suffix first and gets its final name only once complete, so a
// file under the backup's own name always holds the whole original.
constexpr char kPartialSuffix[] = ".partial";

// The whole preference file, read without following a link at its path. False for anything but
// a regular file under the size cap.
bool ReadPreferenceFile(const std::string& path, std::string& outText, struct stat& outInfo) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  bool ok = fstat(fd, &outInfo) == 0 && S_ISREG(outInfo.st_mode) &&
            outInfo.st_size <= kMaxPreferenceFileBytes;
  char buffer[8192];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      ok = text.size() <= static_cast<size_t>(kMaxPreferenceFileBytes);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  close(fd);
  if (ok) outText.swap(text);
  return ok;
}

// Writes `bytes` as a new file at `path` (never through a link, never over an existing file) with
// the original's mode and owner, flushed to disk.
bool WriteNewFile(const std::string& path, const std::string& bytes, const struct stat& like) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = feyda::WriteAll(fd, bytes.data(), bytes.size());
  ok = ok && fchown(fd, like.st_uid, like.st_gid) == 0 && fchmod(fd, like.st_mode & 07777) == 0;
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

// Gives the preference file at `prefsPath` the further name `path` as its backup, when the file
// there is still the one read (`read`): the backup is then the administrator's file itself,
// already on disk, and needs no copy and no flush of its own. False, leaving nothing at `path`,
// where the file system has no hard links or the file was replaced since it was read.
bool LinkBackup(const std::string& prefsPath, const std::string& path, const struct stat& read) {
  if (link(prefsPath.c_str(), path.c_str()) != 0) return false;
  struct stat linked;
  if (lstat(path.c_str(), &linked) == 0 && S_ISREG(linked.st_mode) &&
      linked.st_dev == read.st_dev && linked.st_ino == read.st_ino) {
    return true;
  }
  unlink(path.c_str());
  return false;
}

// Puts the backup at `backupPath` back at the preference path in one step. A backup that is
// still a second name of the file in place (the lift never replaced it) is taken away instead: a
// rename between two names of one file leaves both.
bool PutBackupBack(const std::string& backupPath, const std::string& prefsPath) {
  struct stat backup, prefs;
  if (lstat(backupPath.c_str(), &backup) == 0 && lstat(prefsPath.c_str(), &prefs) == 0 &&
      backup.st_dev == prefs.st_dev && backup.st_ino == prefs.st_ino) {
    return unlink(backupPath.c_str()) == 0;
  }
  return rename(backupPath.c_str(), prefsPath.c_str()) == 0;
}

// The Suppressed value of the preference document at `path` ("" when it is no such document).
std::string SuppressedValueOf(const std::string& path) {
  std::string text;
  struct stat info;
  feyda::XMLParser document;
  std::string value;
  if (!ReadPreferenceFile(path, text, info) || !document.initWithXMLString(text) ||
      !document.stringValueForXQuery(kSuppressedQuery, value)) {
    return "";
  }
  return value;
}

// Root may trust the folder and every folder above it: only then are the files in it ours.
bool IsRootOnlyFolder(const std::string& folder) {
  const int fd = feyda::OpenRootOnlyFolder(folder, false);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Puts back the administrator's preference file when an earlier run was ended between lifting the
// suppression and restoring it: its complete backup still lies beside the file. Leftover partial
// backups, and backups that are still a second name of the file in place (the run ended before
// the lifted document replaced it), are removed: the original is then still where it was.
void RecoverInterruptedLift(const std::string& prefsPath, feyda::Logger& log) {
  std::string folder = prefsPath;
  if (!feyda::GetParentFolder(folder) || !IsRootOnlyFolder(folder)) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  struct stat prefs;
  const bool prefsThere = lstat(prefsPath.c_str(), &prefs) == 0 && S_ISREG(prefs.st_mode);
  std::string backup;
  time_t newest = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info;
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != 0) {
      continue;
    }
    const size_t partial = name.size() - (sizeof kPartialSuffix - 1);
    if (name.size() > sizeof kPartialSuffix &&
        name.compare(partial, std::string::npos, kPartialSuffix) == 0 &&
        updater::IsUuidText(name.substr(1, partial - 1)) && name[0] == '.') {
      unlinkat(dirfd(dir), name.c_str(), 0);
    } else if (updater::IsUuidText(name) && prefsThere && info.st_dev == prefs.st_dev &&
               info.st_ino == prefs.st_ino) {
      unlinkat(dirfd(dir), name.c_str(), 0);
    } else if (updater::IsUuidText(name) && (backup.empty() || info.st_ctime >= newest)) {
      // The one made last: a backup that is a second name of the file keeps the file's own
      // modification time, but its change time is when the name was given.
      backup = folder + "/" + name;
      newest = info.st_ctime;
    }
  }
  closedir(dir);
  if (backup.empty()) return;
  // Only the state an interrupted run of ours leaves is mended: the file lifted (Suppressed 0)
  // and the candidate a preference document that suppresses (Suppressed 1). Anything else (a
  // stale copy beside a file that is not lifted, a foreign file under a UUID name) is left alone:
  // renaming it over the file would undo the administrator's choice for good.
  const bool lifted = SuppressedValueOf(prefsPath) == "0";
  const bool isBackup = SuppressedValueOf(backup) == "1";
  if (!lifted || !isBackup) {
    log.Warn("", "Left the Quellix preference file and (%s) beside it as they are: %s.",
             backup.c_str(),
             !lifted ? "the preference file is not lifted, so no earlier run was interrupted"
                     : "that file is no backup of the preference file");
    return;
  }
  if (PutBackupBack(backup, prefsPath)) {
    log.Warn("",
             "Restored the Quellix preference file from its backup (%s) left by an earlier run.",
             backup.c_str());
  } else {
    log.Error("", "Failed to restore the backuped Quellix preference file (%s)", backup.c_str());
  }
}

}  // namespace

bool Kestrunner::getAdminPrefsPath(std::string& outPath) {
  const updater::OperationTrace trace(*this, "getAdminPrefsPath");
  std::string folder;
  if (!feyda::GetFolderPath(feyda::CorvaneFolder, folder)) {
    feyda::KestrunLogger().Error("", "Internal Error. Failed to get CCF path");
    return false;
  }
  outPath = folder + kAdminPrefsSuffix;
  return true;
}

bool Kestrunner::suppressPreference(std::string& outBackupPath) {
  const updater::OperationTrace trace(*this, "suppressPreference");
  feyda::Logger log = feyda::KestrunLogger();
  std::string prefsPath;
  if (!getAdminPrefsPath(prefsPath)) {
    log.Error("", "Failed to find the Quellix Preference file path.");
    return false;
  }
  RecoverInterruptedLift(prefsPath, log);

  bool isFolder = false;
  if (!feyda::PathExistsIsFolder(prefsPath, isFolder) || isFolder) {
    log.Debug("Quellix preference file does not exist.");
    return true;
  }
  std::string original;
  struct stat info;
  feyda::XMLParser document;
  if (!ReadPreferenceFile(prefsPath, original, info) || !document.initWithXMLString(original)) {
    log.Error("", "Quellix preference file is not valid XML (%s)", prefsPath.c_str());
    return false;
  }
  std::string suppressed;
  if (!document.stringValueForXQuery(kSuppressedQuery, suppressed) || suppressed != "1") {
    return true;
  }

  std::string backupPath = prefsPath;
  std::string uuid;
  if (!feyda::GetParentFolder(backupPath) || !feyda::CreateUUIDString(uuid)) {
    log.Error("", "Failed to create the unique Quellix preference backup file path.");
    return false;
  }
  const std::string folder = backupPath;
  backupPath = folder + "/" + uuid;
  // The backup is a second name of the file, or else a copy: the original stays in place until
  // the lifted version replaces it in one rename, so an interruption at any point leaves the
  // administrator's file or its backup.
  const std::string partialPath = folder + "/." + uuid + kPartialSuffix;
  if (!LinkBackup(prefsPath, backupPath, info) &&
      (!WriteNewFile(partialPath, original, info) ||
       rename(partialPath.c_str(), backupPath.c_str()) != 0)) {
    unlink(partialPath.c_str());
    log.Error("", "Failed to backup the Quellix preference file (%s)", prefsPath.c_str());
    return false;
  }
  if (!document.setValueForXQuery(kSuppressedQuery, "0") ||
      !document.writeToXMLPath(prefsPath, true)) {
    log.Error("", "Failed to update the Quellix preference file (%s)", prefsPath.c_str());
    if (!PutBackupBack(backupPath, prefsPath)) {
      log.Error("", "Failed to restore the backuped Quellix preference file (%s)",
                backupPath.c_str());
    }
    return false;
  }
  outBackupPath = backupPath;
  return true;
}

bool Kestrunner::restorePreference(const std::string& backupPath) {
  const updater::OperationTrace trace(*this, "restorePreference");
  feyda::Logger log = feyda::KestrunLogger();
  std::string prefsPath;
  if (!getAdminPrefsPath(prefsPath)) {
    log.Error("", "Failed to find the Quellix Preference file path.");
    return false;
  }
  struct stat info;
  if (lstat(backupPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    log.Error("", "The Quellix Preference backuped file does not exist (%s).", backupPath.c_str());
    return false;
  }
  // One rename puts the original back over the lifted file; there is no moment without either.
  if (!PutBackupBack(backupPath, prefsPath)) {
    log.Error("", "Failed to restore the backuped Quellix preference file (%s)",
              backupPath.c_str());
    return false;
  }
  return true;
}
