#include "feyda/log/run_log.h"

#include "feyda/log/log_folders.h"
#include "feyda/log/log_target_registry.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"

namespace feyda {

namespace {
constexpr char kRunLogName[] = "Kestrun.log";
}  // namespace

std::unique_ptr<LogTargetDefault> SetUpRunLog() {
  std::string home;
  std::string logs;
  if (!GetUserDomainRootFolder(home) || !CreateUserLogsFolder(home, logs)) return nullptr;

  // A link planted at the log's path is kept aside for whoever investigates, never written through.
  const std::string path = logs + "/" + kRunLogName;
  if (IsSymbolicLink(path)) {
    const std::string aside = logs + "/Kestrun-" + LocalTimeString("%Y-%m-%d-%H-%M-%S") + ".log";
    if (!RenamePath(path, aside)) DeleteFile(path);
  }

  auto target = std::make_unique<LogTargetDefault>("Kestrun");
  if (target->SetLogFile(kRunLogName, logs.c_str())) RegisterTarget(target.get());
  return target;
}

}  // namespace feyda
