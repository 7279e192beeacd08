#pragma once

#include <cstdarg>
#include <string>

#include "feyda/log_core/log_level.h"

#define FEYDA_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace feyda {

class LogTargetRegistry;

// The logging interface every subsystem writes through. All strings are C strings; the operations
// that end in a format take printf-style arguments. No operation reports failure.
class AbstractLogger {
 public:
  virtual void Trace(const char* format, ...) FEYDA_PRINTF(2, 3) = 0;
  virtual void Debug(const char* format, ...) FEYDA_PRINTF(2, 3) = 0;
  virtual void Info(const char* format, ...) FEYDA_PRINTF(2, 3) = 0;
  virtual void Warn(const char* code, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void Error(const char* code, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void Fatal(const char* code, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void Log(int level, const char* code, const char* source, const char* format, ...)
      FEYDA_PRINTF(5, 6) = 0;
  virtual void LogV(int level, const char* code, const char* source, const char* format,
                    va_list args) = 0;
  virtual void TraceModule(const char* module, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void DebugModule(const char* module, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void InfoModule(const char* module, const char* format, ...) FEYDA_PRINTF(3, 4) = 0;
  virtual void WarnModule(const char* module, const char* code, const char* format, ...)
      FEYDA_PRINTF(4, 5) = 0;
  virtual void ErrorModule(const char* module, const char* code, const char* format, ...)
      FEYDA_PRINTF(4, 5) = 0;
  virtual void FatalModule(const char* module, const char* code, const char* format, ...)
      FEYDA_PRINTF(4, 5) = 0;

 protected:
  // Loggers are values held by their owners, never deleted through this interface.
  ~AbstractLogger() = default;
};

// A light value that carries the five tags of its owner and hands each message, by target name,
// to the process-wide registry. It knows nothing about files; copying or destroying one has no
// effect on the targets. Safe to use from any thread once the targets are registered.
class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* targetName);
  Logger(const char* targetName, const char* product, const char* family, const char* component,
         const char* module);

  void Trace(const char* format, ...) override FEYDA_PRINTF(2, 3);
  void Debug(const char* format, ...) override FEYDA_PRINTF(2, 3);
  void Info(const char* format, ...) override FEYDA_PRINTF(2, 3);
  void Warn(const char* code, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void Error(const char* code, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void Fatal(const char* code, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void Log(int level, const char* code, const char* source, const char* format, ...) override
      FEYDA_PRINTF(5, 6);
  void LogV(int level, const char* code, const char* source, const char* format,
            va_list args) override;
  void TraceModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void DebugModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void InfoModule(const char* module, const char* format, ...) override FEYDA_PRINTF(3, 4);
  void WarnModule(const char* module, const char* code, const char* format, ...) override
      FEYDA_PRINTF(4, 5);
  void ErrorModule(const char* module, const char* code, const char* format, ...) override
      FEYDA_PRINTF(4, 5);
  void FatalModule(const char* module, const char* code, const char* format, ...) override
      FEYDA_PRINTF(4, 5);

  const std::string& targetName() const { return targetName_; }
  const std::string& product() const { return product_; }
  const std::string& family() const { return family_; }
  const std::string& component() const { return component_; }
  const std::string& module() const { return module_; }

 protected:
  // Sends one message with the logger's tags, `module` standing in for the module tag.
  void Dispatch(int level, const char* module, const char* code, const char* source,
                const char* format, va_list* args);

  std::string targetName_;
  std::string product_;
  std::string family_;
  std::string component_;
  std::string module_;
  LogTargetRegistry* registry_;
};

// The tags of the run driver and of all orchestration code.
inline Logger KestrunLogger() { return Logger("Kestrun", "", "Zelvik", "Utilities", "Kestrun"); }

}  // namespace feyda
