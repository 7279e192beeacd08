/*
 * Runs a process-wide logger that feeds the target "RUVO", which writes Tevra.log. The first
 * GetInstance call does all the set-up: it prepares the logs folder, opens the instance's lock,
 * then configures and registers the target. A message passes from a level method through Gated,
 * which checks the switch, formats and locks, to the registry and on to the target. Module
 * messages from the utilities join that path through a hook.
 */
#include "feyda/log/standalone_logger.h"

#include <cstdio>
#include <string>

#include "feyda/log/log_folders.h"
#include "feyda/log_core/log_target_registry.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/utils_log_hook.h"
#include "platform/console_user.h"

namespace {

constexpr char kTargetName[] = "RUVO";
constexpr char kFileName[] = "Tevra.log";

// Makes sure the console user's Library/Logs exists and moves a symbolic link named like the log
// out of its way, all as the console user.
void PrepareConsoleUserLogsFolder() {
  // Stays in force until the function returns, so the folder creation, rename and delete below all
  // run under it.
  feyda::ConsoleUserScope asConsoleUser;
  std::string home;
  std::string logs;
  if (!platform::HomeFolder(home) || !feyda::CreateUserLogsFolder(home, logs)) return;
  const std::string path = logs + "/" + kFileName;
  if (feyda::IsSymbolicLink(path)) {
    const std::string aside =
        logs + "/Tevra-" + feyda::LocalTimeString("%Y-%b-%d-%H-%M-%S") + ".log";
    if (!feyda::RenamePath(path, aside)) feyda::DeleteFile(path);
  }
}

}  // namespace

Logger* Logger::GetInstance() {
  static Logger* instance = new Logger();  // lives as long as the process, like its target
  return instance;
}

Logger::Logger() : feyda::Logger(kTargetName) {
  PrepareConsoleUserLogsFolder();
  std::string home;
  feyda::GetFolderPath(feyda::UserHomeFolder, home);
  lock_ = std::make_unique<feyda::LogSemaphore>(feyda::LogSemaphore::Variant::kLoggerInstance, home,
                                                feyda::kLoggerInstanceProjectId);
  lock_->Open();
  target_ = std::make_unique<feyda::LogTargetDefault>(kTargetName);
  target_->SetLevel(feyda::INFO);
  // The maker's programs running as the user write Tevra.log too and share its lock.
  target_->SetLockSharing(feyda::LogSemaphore::Sharing::kShared);
  // The level and lock sharing are set beforehand because registering calls Start, which is when
  // the sharing takes effect. The empty folder selects the default one.
  target_->SetLogFile(kFileName, "");
  feyda::RegisterTarget(target_.get());
  family_ = kTargetName;
}

void Logger::Gated(bool switchOn, int level, const char* module, const char* format, va_list args) {
  if (!switchOn || module == nullptr || format == nullptr) return;
  // Holds 1022 characters and the terminator; vsnprintf cuts longer messages.
  char text[1023];
  vsnprintf(text, sizeof text, format, args);
  // Formatting is already done, so the lock is held just for the dispatch. The target's own write
  // lock is requested inside it, always in this order.
  if (!lock_->Lock()) return;
  registry_->DispatchMessage(targetName_.c_str(), level, product_.c_str(), family_.c_str(),
                             component_.c_str(), module, "", "", text, nullptr);
  lock_->Unlock();
}

#define KESTRUN_GATED(name, switchOn, level)                       \
  void Logger::name(const char* module, const char* format, ...) { \
    va_list args;                                                  \
    va_start(args, format);                                        \
    Gated(switchOn, level, module, format, args);                  \
    va_end(args);                                                  \
  }

KESTRUN_GATED(TraceModule, traceOn_, feyda::TRACE)
KESTRUN_GATED(DebugModule, debugOn_, feyda::DEBUG)
KESTRUN_GATED(InfoModule, infoOn_, feyda::INFO)
KESTRUN_GATED(LogError, errorOn_, feyda::ERROR)
KESTRUN_GATED(LogFatal, fatalOn_, feyda::FATAL)

#undef KESTRUN_GATED

namespace feyda {

namespace {

// Levels other than DEBUG and INFO, TRACE and WARN included, end up as errors. Passing the message
// through "%s" keeps percent signs in it from being read as conversions.
void ToStandaloneLogger(int level, const char* module, const char* message) {
  ::Logger* logger = ::Logger::GetInstance();
  if (level == DEBUG) {
    logger->DebugModule(module, "%s", message);
  } else if (level == INFO) {
    logger->InfoModule(module, "%s", message);
  } else {
    logger->LogError(module, "%s", message);
  }
}

}  // namespace

void RouteModuleMessagesToStandaloneLogger() { SetModuleLogHook(&ToStandaloneLogger); }

}  // namespace feyda
