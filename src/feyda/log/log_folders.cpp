#include "feyda/log/log_folders.h"

#include <errno.h>
#include <sys/stat.h>

#include <ctime>

#include "feyda/utils/folder_utils.h"
#include "platform/console_user.h"

namespace feyda {

namespace {

// mkdir never follows a link at the path. What is already there must be a folder; a link to one
// is caught by the link checks of the file that is opened below it.
bool CreatePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  struct stat info;
  return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `home`/Library and its Logs as the effective user.
bool CreateLogsFolderIn(const std::string& home, std::string& outLogs) {
  if (home.empty()) return false;
  const std::string library = home + "/Library";
  const std::string logs = library + "/Logs";
  if (!CreatePrivateFolder(library) || !CreatePrivateFolder(logs)) return false;
  outLogs = logs;
  return true;
}

}  // namespace

bool CreateUserLogsFolder(const std::string& home, std::string& outLogs) {
  ConsoleUserScope asConsoleUser;
  return CreateLogsFolderIn(home, outLogs);
}

bool CreateOwnLogsFolder(std::string& outLogs) {
  std::string home;
  return platform::HomeFolder(home) && CreateLogsFolderIn(home, outLogs);
}

bool GetConsoleUserLogsFolder(std::string& out) {
  std::string home;
  if (!GetFolderPath(ConsoleUserHomeFolder, home) && !GetFolderPath(UserHomeFolder, home)) {
    return false;
  }
  return CreateUserLogsFolder(home, out);
}

std::string LocalTimeString(const char* format) {
  const time_t now = time(nullptr);
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) == nullptr) return std::string();
  const size_t length = strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

}  // namespace feyda
