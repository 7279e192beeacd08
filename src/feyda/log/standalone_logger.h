#pragma once

#include <cstdarg>
#include <memory>

#include "feyda/log/log_semaphore.h"
#include "feyda/log/log_target_default.h"
#include "feyda/log_core/logger.h"

// The older logger class of the framework, used by the TarnSetup client and the process utilities:
// one process-wide instance whose target "RUVO" writes "Tevra.log" in the console user's
// Library/Logs/Skyloom/SKL folder.
//
// TraceModule, DebugModule, InfoModule, LogError and LogFatal are each gated by a level switch of
// their own. The switches are off and nothing turns them on, so these five write nothing; the
// other operations behave as those of feyda::Logger (and, with target name "RUVO", also land in
// Tevra.log). Both the instance's lock and the lock of Tevra.log are shared with the user's own
// programs, so every wait for them is bounded; a lock that stays taken longer makes this logger
// drop its messages for the rest of the run.
class Logger : public feyda::Logger {
 public:
  // The instance, created on first call. Not guarded against concurrent first calls: the program
  // makes its first call on the main thread.
  static Logger* GetInstance();

  void TraceModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void DebugModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void InfoModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void LogError(const char* module, const char* format, ...) FEYDA_PRINTF(3, 4);
  void LogFatal(const char* module, const char* format, ...) FEYDA_PRINTF(3, 4);

  feyda::LogTargetDefault* target() const { return target_.get(); }

 private:
  Logger();
  // Formats into a 1023-byte buffer and, holding the instance's lock, hands the finished text to
  // the target "RUVO". Nothing happens when the switch is off or an argument is null.
  void Gated(bool switchOn, int level, const char* module, const char* format, va_list args);

  bool traceOn_ = false;
  bool debugOn_ = false;
  bool infoOn_ = false;
  bool errorOn_ = false;
  bool fatalOn_ = false;
  std::unique_ptr<feyda::LogSemaphore> lock_;
  std::unique_ptr<feyda::LogTargetDefault> target_;
};

namespace feyda {

// Hands the utilities' module messages (SetModuleLogHook) to the stand-alone logger's module
// operations: DEBUG to DebugModule, INFO to InfoModule, anything else to LogError. As when the
// helpers called the logger themselves, the first message creates its instance.
void RouteModuleMessagesToStandaloneLogger();

}  // namespace feyda
