#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "feyda/utils/utils_log_hook.h"

namespace feyda_test {

// Installs a utility log hook that keeps every message for the lifetime of the object, and puts
// back the previous hook afterwards. One at a time per process.
class UtilsLogCapture {
 public:
  struct Message {
    int level;
    std::string tag, source, text;
  };

  UtilsLogCapture() {
    Messages().clear();
    previous_ = feyda::SetUtilsLogHook(&Keep);
  }
  ~UtilsLogCapture() { feyda::SetUtilsLogHook(previous_); }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Messages();
  }

 private:
  static void Keep(int level, const char* tag, const char* source, const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Messages().push_back({level, tag, source, text});
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Message>& Messages() {
    static std::vector<Message> messages;
    return messages;
  }

  feyda::UtilsLogHook previous_;
};

}  // namespace feyda_test
