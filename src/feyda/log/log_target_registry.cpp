/*
 * Keeps lists of targets by name and passes each message to the list its name selects.
 * RegisterTarget starts a target before listing it, so DispatchMessage reaches only targets whose
 * Start has succeeded. The lists hold bare pointers shared by the whole process, so a registered
 * target must stay alive until the last dispatch to its name.
 */
#include "feyda/log/log_target_registry.h"

#include <algorithm>

namespace feyda {

bool LogTargetRegistry::RegisterTarget(LogTargetBase* target) {
  if (target == nullptr || !target->Start()) return false;
  // Looked up only after Start has succeeded, because operator[] adds an empty list for a new
  // name.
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

LogTargetRegistry* GetLogTargetRegistry() {
  static LogTargetRegistry registry;
  return &registry;
}

bool RegisterTarget(LogTargetBase* target) {
  return GetLogTargetRegistry()->RegisterTarget(target);
}

}  // namespace feyda
