#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "feyda/log/log_target_base.h"

namespace feyda {

// The process-wide map from a target name to the targets registered under it, in registration
// order. Targets are registered during set-up; a registration must not overlap a dispatch on
// another thread (the map is not locked). The registry does not own the targets.
class LogTargetRegistry {
 public:
  // False for a null target or one whose Start fails. A target already listed under its name is
  // left as it is (its registration count rises only once); true otherwise.
  bool RegisterTarget(LogTargetBase* target);

  // Hands the message to every target registered under `targetName`, in registration order, with
  // the write lock requested. Nothing happens for a null or unknown name.
  void DispatchMessage(const char* targetName, int level, const char* product, const char* family,
                       const char* component, const char* module, const char* code,
                       const char* source, const char* format, va_list* args);

 private:
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

// The registry of this process, created on first call and destroyed at exit.
LogTargetRegistry* GetLogTargetRegistry();

// Shorthand for GetLogTargetRegistry()->RegisterTarget(target).
bool RegisterTarget(LogTargetBase* target);

}  // namespace feyda
