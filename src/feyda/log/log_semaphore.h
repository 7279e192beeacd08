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
//
// Sharing: the lock of a file that only this program writes (Kestrun.log) is this user's alone
// (kOwnerOnly: mode 0600, and a set someone else made under the key is replaced), so nobody else
// can hold it. The lock of a file that the maker's programs running as the user also write
// (Tevra.log), and the stand-alone Logger's lock, are shared (mode 0666): there every wait for the
// write lock is bounded by kSharedLockWaitMs, and once a wait has run out Lock fails at once for
// the rest of the process's life, so that whoever holds such a set can delay the run by that
// time once at most.
class LogSemaphore {
 public:
  enum class Variant { kLogFile, kLoggerInstance };
  enum class Sharing { kOwnerOnly, kShared };

  // kLoggerInstance is always kShared.
  LogSemaphore(Variant variant, std::string keyPath, int projectId,
               Sharing sharing = Sharing::kOwnerOnly);
  // kLogFile: Close(). kLoggerInstance: gives a held lock back.
  ~LogSemaphore();
  LogSemaphore(const LogSemaphore&) = delete;
  LogSemaphore& operator=(const LogSemaphore&) = delete;

  // True when the set is usable, attaching to it or creating it first when needed.
  bool Open();
  // Takes the write lock, waiting for it (kShared: at most kSharedLockWaitMs). False when the set
  // cannot be opened, the wait fails, or a bounded wait has run out now or before.
  bool Lock();
  // Gives the write lock back. False when that fails.
  bool Unlock();
  // kLogFile: stops counting this user and removes the set when it was the last one.
  void Close();

  // The set id, -1 when not open.
  int id() const { return set_; }
  // A bounded wait ran out: the lock is given up for good.
  bool gaveUp() const { return gaveUp_; }

 private:
  Variant variant_;
  std::string keyPath_;
  int projectId_;
  Sharing sharing_;
  int set_ = -1;
  bool held_ = false;
  bool gaveUp_ = false;
};

// How long a wait for a shared write lock may last.
constexpr int kSharedLockWaitMs = 2000;

// The project numbers of the two variants.
constexpr int kLogFileProjectId = 11;
constexpr int kLoggerInstanceProjectId = 0x7fffff9b;

}  // namespace feyda
