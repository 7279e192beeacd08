#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "feyda/log/log_target_base.h"

namespace feyda_test {

// A log target that keeps every message it accepts in memory, with its tags, so that tests can see
// exactly what a logger dispatched.
class MemoryTarget : public feyda::LogTargetBase {
 public:
  struct Message {
    int level;
    std::string product, family, component, module, code, source, text;
    bool lock;
  };

  explicit MemoryTarget(const char* name, int level = 30, bool startOk = true)
      : LogTargetBase(name), level_(level), startOk_(startOk) {}

  bool Start() override { return startOk_; }
  bool Stop() override { return true; }
  bool Write(int level, const char* product, const char* family, const char* component,
             const char* module, const char* code, const char* source, const char* format,
             va_list* args, bool lock) override {
    if (level < level_) return true;
    char text[4096];
    if (args != nullptr) {
      vsnprintf(text, sizeof text, format, *args);
    } else {
      snprintf(text, sizeof text, "%s", format);
    }
    messages.push_back({level, product, family, component, module, code, source, text, lock});
    return true;
  }

  std::vector<Message> messages;

 private:
  int level_;
  bool startOk_;
};

}  // namespace feyda_test
