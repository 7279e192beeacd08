#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "feyda/log/logger.h"

namespace feyda_test {

// An AbstractLogger that keeps what reaches its Log operation (the one the utilities use), with
// the level, code and source, so that tests can compare the exact messages.
class RecordingLogger : public feyda::AbstractLogger {
 public:
  struct Message {
    int level;
    std::string code, source, text;
  };
  std::vector<Message> messages;

  bool Has(int level, const std::string& text) const {
    for (const Message& m : messages) {
      if (m.level == level && m.text == text && m.code.empty() && m.source == "FileUtils") {
        return true;
      }
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const Message& m : messages) out += "(" + std::to_string(m.level) + ") " + m.text + "\n";
    return out;
  }

  void Log(int level, const char* code, const char* source, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    LogV(level, code, source, format, args);
    va_end(args);
  }
  void LogV(int level, const char* code, const char* source, const char* format,
            va_list args) override {
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    messages.push_back({level, code, source, text});
  }

  // The utilities write through Log only; anything else is recorded as a misuse.
  void Trace(const char*, ...) override { Misuse(); }
  void Debug(const char*, ...) override { Misuse(); }
  void Info(const char*, ...) override { Misuse(); }
  void Warn(const char*, const char*, ...) override { Misuse(); }
  void Error(const char*, const char*, ...) override { Misuse(); }
  void Fatal(const char*, const char*, ...) override { Misuse(); }
  void TraceModule(const char*, const char*, ...) override { Misuse(); }
  void DebugModule(const char*, const char*, ...) override { Misuse(); }
  void InfoModule(const char*, const char*, ...) override { Misuse(); }
  void WarnModule(const char*, const char*, const char*, ...) override { Misuse(); }
  void ErrorModule(const char*, const char*, const char*, ...) override { Misuse(); }
  void FatalModule(const char*, const char*, const char*, ...) override { Misuse(); }

 private:
  void Misuse() { messages.push_back({-1, "", "", "not through Log"}); }
};

}  // namespace feyda_test
