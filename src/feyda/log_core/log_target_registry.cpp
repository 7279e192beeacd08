/*
 * Routes each message by target name to the targets listed under it and counts the serious ones
 * for names chosen beforehand. Set-up fills both maps; dispatching only looks names up in them, so
 * threads that log at the same time share nothing here but the atomic counters. The free functions
 * at the end forward to the one shared instance.
 */
#include "feyda/log_core/log_target_registry.h"

#include <algorithm>

#include "feyda/log_core/log_level.h"

namespace feyda {

bool LogTargetRegistry::RegisterTarget(LogTargetBase* target) {
  // Start runs before the duplicate check, so registering a target twice also starts it twice.
  if (target == nullptr || !target->Start()) return false;
  std::vector<LogTargetBase*>& list = targets_[target->name()];
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    target->AddRef();
    list.push_back(target);
  }
  return true;
}

void LogTargetRegistry::DispatchMessage(const char* targetName, int level, const char* product,
                                        const char* family, const char* component,
                                        const char* module, const char* code, const char* source,
                                        const char* format, va_list* args) {
  if (targetName == nullptr) return;
  // Level 40 adds to warnings, 50 and 60 to errors. This precedes the target lookup, which returns
  // early when nothing is registered.
  if (level >= WARN) {
    const auto counter = counters_.find(targetName);
    if (counter != counters_.end())
      ++(level >= ERROR ? counter->second->errors : counter->second->warnings);
  }
  auto found = targets_.find(targetName);
  if (found == targets_.end()) return;
  for (LogTargetBase* target : found->second) {
    // Each target consumes the argument list, so each gets its own copy.
    if (args != nullptr) {
      va_list copy;
      va_copy(copy, *args);
      target->Write(level, product, family, component, module, code, source, format, &copy, true);
      va_end(copy);
    } else {
      target->Write(level, product, family, component, module, code, source, format, nullptr, true);
    }
  }
}

void LogTargetRegistry::CountLevelsOf(const char* targetName) {
  std::unique_ptr<Counters>& counter = counters_[targetName];
  // A repeated call keeps the counts gathered so far.
  if (!counter) counter = std::make_unique<Counters>();
}

LevelCounts LogTargetRegistry::CountedLevels(const char* targetName) const {
  const auto counter = counters_.find(targetName);
  if (counter == counters_.end()) return LevelCounts();
  // The two loads are separate, so a message logged in between may show in one count only.
  return LevelCounts{counter->second->warnings.load(), counter->second->errors.load()};
}

LogTargetRegistry* GetLogTargetRegistry() {
  static LogTargetRegistry registry;
  return &registry;
}

bool RegisterTarget(LogTargetBase* target) {
  return GetLogTargetRegistry()->RegisterTarget(target);
}

void CountLevelsOf(const char* targetName) { GetLogTargetRegistry()->CountLevelsOf(targetName); }

LevelCounts CountedLevels(const char* targetName) {
  return GetLogTargetRegistry()->CountedLevels(targetName);
}

}  // namespace feyda
