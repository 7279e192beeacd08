#pragma once

#include <string>

namespace feyda {

// The cross-process write lock of a log file: a System V set of two semaphores found through
// ftok(keyPath, projectId). Number 0 counts the users of the set, number 1 is the write lock (1
// free, 0 taken). Taking the lock waits; it is taken and given back with SEM_UNDO, so a process
// that dies while writing never leaves the file locked. Threads of one process are serialised by
// the same wait.
//
// Two variants share the technique:
// - kLogFile, keyed on the log file's path (project 11): a user is counted without undo and
//   uncounted by Close, and the last user removes the set.
// - kLoggerInstance, keyed on the home folder (project 0x7fffff9b) for the stand-alone Logger: a
//   user is counted with undo, the set is never removed, and releasing a lock that is not held
//   does nothing.
//
// The set is opened lazily by the first operation that needs it; an operation on the set that
// fails forgets the set, and the next operation opens it again. Only the process that creates the
// set makes the lock free, so a process that arrives while another one creates it cannot free a
// lock that is already taken.
class LogSemaphore {
 public:
  enum class Variant { kLogFile, kLoggerInstance };

  LogSemaphore(Variant variant, std::string keyPath, int projectId);
  // kLogFile: Close(). kLoggerInstance: gives a held lock back.
  ~LogSemaphore();
  LogSemaphore(const LogSemaphore&) = delete;
  LogSemaphore& operator=(const LogSemaphore&) = delete;

  // True when the set is usable, attaching to it or creating it first when needed.
  bool Open();
  // Takes the write lock, waiting for it. False when the set cannot be opened or the wait fails.
  bool Lock();
  // Gives the write lock back. False when that fails.
  bool Unlock();
  // kLogFile: stops counting this user and removes the set when it was the last one.
  void Close();

  // The set id, -1 when not open.
  int id() const { return set_; }

 private:
  Variant variant_;
  std::string keyPath_;
  int projectId_;
  int set_ = -1;
  bool held_ = false;
};

// The project numbers of the two variants.
constexpr int kLogFileProjectId = 11;
constexpr int kLoggerInstanceProjectId = 0x7fffff9b;

}  // namespace feyda
