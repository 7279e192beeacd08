#pragma once

// Keeps what the code under test logs, for tests to compare exactly. Two ways in, one record:
// - RecordingLogger is handed to code that takes an AbstractLogger* (the utilities), and keeps
//   what reaches its Log operation;
// - MemoryTarget is registered under a target name, for code that logs through a Logger of that
//   name, and keeps what the registry dispatches to it, with the logger's tags.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "feyda/log_core/log_target_base.h"
#include "feyda/log_core/logger.h"

namespace kestrun_test {

// One message as it was logged.
struct LoggedMessage {
  int level;
  std::string product, family, component, module, code, source, text;
  bool lock;
};

namespace detail {

inline std::string OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The message text: `format` with `args`, or `format` itself when there are none.
inline std::string FormatMessage(const char* format, va_list* args) {
  char text[4096];
  if (args != nullptr) {
    vsnprintf(text, sizeof text, format, *args);
  } else {
    snprintf(text, sizeof text, "%s", format);
  }
  return text;
}

// The messages one per line as "level text", for readable failure output.
inline std::string Lines(const std::vector<LoggedMessage>& messages) {
  std::string all;
  for (const LoggedMessage& m : messages) all += std::to_string(m.level) + " " + m.text + "\n";
  return all;
}

}  // namespace detail

// An AbstractLogger that keeps what reaches Log and LogV, with the level, code and source. The
// utilities write through Log only: any other operation is kept as a misuse (level -1, text
// "not through Log"), which no expected list contains.
class RecordingLogger : public feyda::AbstractLogger {
 public:
  using Message = LoggedMessage;
  std::vector<Message> messages;

  // True when a message of `level` from `source` has exactly `text` and no code.
  bool Has(int level, const std::string& source, const std::string& text) const {
    for (const Message& m : messages) {
      if (m.level == level && m.text == text && m.code.empty() && m.source == source) return true;
    }
    return false;
  }
  std::string texts() const { return detail::Lines(messages); }

  void Log(int level, const char* code, const char* source, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    LogV(level, code, source, format, args);
    va_end(args);
  }
  void LogV(int level, const char* code, const char* source, const char* format,
            va_list args) override {
    va_list copy;
    va_copy(copy, args);
    Keep(level, detail::OrEmpty(code), detail::OrEmpty(source),
         detail::FormatMessage(format, &copy));
    va_end(copy);
  }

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
  void Keep(int level, std::string code, std::string source, std::string text) {
    messages.push_back(
        {level, "", "", "", "", std::move(code), std::move(source), std::move(text), false});
  }
  void Misuse() { Keep(-1, "", "", "not through Log"); }
};

// A log target that keeps every message it accepts (at `level` or above), with its tags.
class MemoryTarget : public feyda::LogTargetBase {
 public:
  using Message = LoggedMessage;

  explicit MemoryTarget(const char* name, int level = 30, bool startOk = true)
      : LogTargetBase(name), level_(level), startOk_(startOk) {}

  bool Start() override { return startOk_; }
  bool Stop() override { return true; }
  bool Write(int level, const char* product, const char* family, const char* component,
             const char* module, const char* code, const char* source, const char* format,
             va_list* args, bool lock) override {
    if (level < level_) return true;
    messages.push_back({level, product, family, component, module, code, source,
                        detail::FormatMessage(format, args), lock});
    return true;
  }
  std::string texts() const { return detail::Lines(messages); }

  std::vector<Message> messages;

 private:
  int level_;
  bool startOk_;
};

}  // namespace kestrun_test
