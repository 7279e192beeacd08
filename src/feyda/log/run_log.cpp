#include "feyda/log/run_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "feyda/log/log_folders.h"
#include "feyda/log_core/log_target_registry.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "platform/console_user.h"

namespace feyda {

namespace {
constexpr char kRunLogName[] = "Kestrun.log";
}  // namespace

namespace {

// A target for Kestrun.log in `logs`, registered when its file can be opened.
std::unique_ptr<LogTargetDefault> OpenRunLog(const std::string& logs, bool& outOpened) {
  // A link planted at the log's path is kept aside for whoever investigates, never written through.
  const std::string path = logs + "/" + kRunLogName;
  if (IsSymbolicLink(path)) {
    const std::string aside = logs + "/Kestrun-" + LocalTimeString("%Y-%m-%d-%H-%M-%S") + ".log";
    if (!RenamePath(path, aside)) DeleteFile(path);
  }
  auto target = std::make_unique<LogTargetDefault>(kRunLogTarget);
  outOpened = target->SetLogFile(kRunLogName, logs.c_str()) && RegisterTarget(target.get());
  return target;
}

}  // namespace

std::unique_ptr<LogTargetDefault> SetUpRunLog(std::string* outFallbackNote) {
  if (outFallbackNote != nullptr) outFallbackNote->clear();
  CountLevelsOf(kRunLogTarget);
  std::string home;
  std::string logs;
  bool opened = false;
  std::unique_ptr<LogTargetDefault> target;
  const bool folderReady = GetUserDomainRootFolder(home) && CreateUserLogsFolder(home, logs);
  const int folderError = errno;
  if (folderReady) target = OpenRunLog(logs, opened);
  if (opened) return target;

  // Her folder (or the log in it) cannot be used: root's own logs folder takes the run's log.
  platform::ConsoleUserInfo user;
  if (home.empty() && platform::ConsoleUser(user)) platform::HomeFolderForUser(user.name, home);
  const std::string wanted = folderReady ? logs + "/" + kRunLogName : home + "/Library/Logs";
  const std::string why =
      folderReady ? "the log file cannot be opened there" : std::string(std::strerror(folderError));
  std::string rootLogs;
  if (!CreateOwnLogsFolder(rootLogs) || rootLogs == logs) {
    if (target) return target;  // nothing better: the run goes on without its log file
    std::fprintf(stderr, "Kestrun cannot use a logs folder (%s: %s).\n", wanted.c_str(),
                 why.c_str());
    return nullptr;
  }
  target = OpenRunLog(rootLogs, opened);
  if (outFallbackNote == nullptr) return target;
  *outFallbackNote = "The logs folder or log (" + wanted + ") cannot be used (" + why +
                     "); this run logs to (" + rootLogs + "/" + kRunLogName + ").";
  return target;
}

}  // namespace feyda
