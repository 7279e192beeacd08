/*
 * Turns printf-style calls into registry dispatches that carry the logger's tags. The plain and
 * coded operations and Log pass through LogV, which supplies the logger's own module, while the
 * module operations call Dispatch directly with the caller's. No text is formatted and no level is
 * filtered here: format and arguments travel on to the targets. A null format drops the message
 * before it reaches the registry, so it is not counted either.
 */
#include "feyda/log_core/logger.h"

#include "feyda/log_core/log_target_registry.h"

namespace feyda {

namespace {
// Building a std::string from a null pointer is undefined, so a null tag becomes an empty one.
std::string OrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}
}  // namespace

Logger::Logger(const char* targetName) : Logger(targetName, nullptr, nullptr, nullptr, nullptr) {}

Logger::Logger(const char* targetName, const char* product, const char* family,
               const char* component, const char* module)
    : targetName_(OrEmpty(targetName)),
      product_(OrEmpty(product)),
      family_(OrEmpty(family)),
      component_(OrEmpty(component)),
      module_(OrEmpty(module)),
      registry_(GetLogTargetRegistry()) {}

// The tag pointers refer to this logger's own strings, so they hold only while it exists
// unchanged.
void Logger::Dispatch(int level, const char* module, const char* code, const char* source,
                      const char* format, va_list* args) {
  registry_->DispatchMessage(targetName_.c_str(), level, product_.c_str(), family_.c_str(),
                             component_.c_str(), module, code, source, format, args);
}

void Logger::LogV(int level, const char* code, const char* source, const char* format,
                  va_list args) {
  if (format == nullptr) return;
  // Where va_list is an array type, a parameter of that type is really a pointer and its address
  // is no va_list*. The local copy has the right type and leaves the caller's list unread.
  va_list copy;
  va_copy(copy, args);
  Dispatch(level, module_.c_str(), code != nullptr ? code : "", source != nullptr ? source : "",
           format, &copy);
  va_end(copy);
}

// The plain operations differ only in their level and in whether they take a code.
#define FEYDA_PLAIN(Name, level)               \
  void Logger::Name(const char* format, ...) { \
    if (format == nullptr) return;             \
    va_list args;                              \
    va_start(args, format);                    \
    LogV(level, "", "", format, args);         \
    va_end(args);                              \
  }
// A null code is accepted here, because LogV replaces it with an empty string.
#define FEYDA_CODED(Name, level)                                 \
  void Logger::Name(const char* code, const char* format, ...) { \
    if (format == nullptr) return;                               \
    va_list args;                                                \
    va_start(args, format);                                      \
    LogV(level, code, "", format, args);                         \
    va_end(args);                                                \
  }
// An empty module is sent as it is, without falling back to the logger's own; a null one drops the
// message.
#define FEYDA_MODULE(Name, level)                                  \
  void Logger::Name(const char* module, const char* format, ...) { \
    if (module == nullptr || format == nullptr) return;            \
    va_list args;                                                  \
    va_start(args, format);                                        \
    Dispatch(level, module, "", "", format, &args);                \
    va_end(args);                                                  \
  }
// Unlike the coded operations above, a null code drops the message here.
#define FEYDA_MODULE_CODED(Name, level)                                              \
  void Logger::Name(const char* module, const char* code, const char* format, ...) { \
    if (module == nullptr || code == nullptr || format == nullptr) return;           \
    va_list args;                                                                    \
    va_start(args, format);                                                          \
    Dispatch(level, module, code, "", format, &args);                                \
    va_end(args);                                                                    \
  }

// For example, Info("n=%d", 3) calls LogV with level 30 and an empty code and source.
FEYDA_PLAIN(Trace, TRACE)
FEYDA_PLAIN(Debug, DEBUG)
FEYDA_PLAIN(Info, INFO)
FEYDA_CODED(Warn, WARN)
FEYDA_CODED(Error, ERROR)
FEYDA_CODED(Fatal, FATAL)
FEYDA_MODULE(TraceModule, TRACE)
FEYDA_MODULE(DebugModule, DEBUG)
FEYDA_MODULE(InfoModule, INFO)
FEYDA_MODULE_CODED(WarnModule, WARN)
FEYDA_MODULE_CODED(ErrorModule, ERROR)
FEYDA_MODULE_CODED(FatalModule, FATAL)

#undef FEYDA_PLAIN
#undef FEYDA_CODED
#undef FEYDA_MODULE
#undef FEYDA_MODULE_CODED

void Logger::Log(int level, const char* code, const char* source, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  LogV(level, code, source, format, args);
  va_end(args);
}

}  // namespace feyda
