#pragma once

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feyda/log_core/log_target_base.h"

namespace feyda {

// The process-wide map from a target name to the targets registered under it, in registration
// order. Targets are registered during set-up; a registration must not overlap a dispatch on
// another thread (the map is not locked). The registry does not own the targets.
// How many messages at WARN, and at ERROR or worse, were sent to a target name.
struct LevelCounts {
  int warnings = 0;
  int errors = 0;
};

class LogTargetRegistry {
 public:
  // Counts, from now on, every message sent to `targetName` at WARN or above, whether or not a
  // target under the name takes it (its file may be unusable). Call during set-up, like
  // RegisterTarget.
  void CountLevelsOf(const char* targetName);
  LevelCounts CountedLevels(const char* targetName) const;

  // False for a null target or one whose Start fails. A target already listed under its name is
  // left as it is (its registration count rises only once); true otherwise.
  bool RegisterTarget(LogTargetBase* target);

  // Hands the message to every target registered under `targetName`, in registration order, with
  // the write lock requested. Nothing happens for a null or unknown name.
  void DispatchMessage(const char* targetName, int level, const char* product, const char* family,
                       const char* component, const char* module, const char* code,
                       const char* source, const char* format, va_list* args);

 private:
  struct Counters {
    std::atomic<int> warnings{0};
    std::atomic<int> errors{0};
  };
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
  std::map<std::string, std::unique_ptr<Counters>> counters_;
};

// The registry of this process, created on first call and destroyed at exit.
LogTargetRegistry* GetLogTargetRegistry();

// Shorthand for GetLogTargetRegistry()->RegisterTarget(target).
bool RegisterTarget(LogTargetBase* target);
// Shorthands for the process's registry.
void CountLevelsOf(const char* targetName);
LevelCounts CountedLevels(const char* targetName);

}  // namespace feyda
