#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

namespace feyda {

// A destination for dispatched messages, as the registry sees it: a name, a registration count,
// Start and Write. LogTargetDefault, the one concrete file target of the program, adds the file and
// its settings; tests add targets that keep messages in memory.
//
// The registry never owns a target: whoever creates one keeps it alive for as long as messages can
// be sent to its name. Write may be called from any thread; the registration count is guarded by a
// process-local mutex.
class LogTargetBase {
 public:
  explicit LogTargetBase(std::string name) : name_(std::move(name)) {}
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // Makes the target ready to write; a target that cannot start is not registered.
  virtual bool Start() = 0;
  virtual bool Stop() = 0;

  // Writes one message when `level` is not below the target's level. `args` is the argument list
  // of `format`, or null when `format` is already the finished text. `lock` asks the target to
  // serialise the write with other writers of the same file.
  virtual bool Write(int level, const char* product, const char* family, const char* component,
                     const char* module, const char* code, const char* source, const char* format,
                     va_list* args, bool lock) = 0;

  // Writes the file's header block as ordinary lines with the given tags.
  virtual void WriteHeader(int level, const char* product, const char* family,
                           const char* component, const char* module, bool lock) {}
  // Appends one finished line and its newline to the file.
  virtual void WriteLine(const std::string& line) {}

  const std::string& name() const { return name_; }

  void AddRef() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++registrationCount_;
  }
  int registrationCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return registrationCount_;
  }

 protected:
  std::string name_;

 private:
  int registrationCount_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace feyda
