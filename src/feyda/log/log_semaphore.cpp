#include "feyda/log/log_semaphore.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <thread>
#include <utility>

#include "feyda/utils/semaphore_set.h"

namespace feyda {

namespace {

constexpr int kUsers = 0;
constexpr int kWriteLock = 1;
// How long a refused release is tried again.
constexpr int kReleaseRetryMs = 5000;

}  // namespace

LogSemaphore::LogSemaphore(Variant variant, std::string keyPath, int projectId, Sharing sharing)
    : variant_(variant),
      keyPath_(std::move(keyPath)),
      projectId_(projectId),
      sharing_(variant == Variant::kLoggerInstance ? Sharing::kShared : sharing) {}

LogSemaphore::~LogSemaphore() {
  if (variant_ == Variant::kLogFile) {
    Close();
  } else if (held_) {
    Unlock();
  }
}

bool LogSemaphore::Open() {
  if (set_ >= 0) return true;
  if (keyPath_.empty()) return false;
  const key_t key = ftok(keyPath_.c_str(), projectId_);
  if (key == static_cast<key_t>(-1)) return false;
  const int userFlags = variant_ == Variant::kLogFile ? IPC_NOWAIT : SEM_UNDO;
  const Variant variant = variant_;
  const SemaphoreAccess access =
      sharing_ == Sharing::kShared ? SemaphoreAccess::kShared : SemaphoreAccess::kOwnerOnly;
  set_ = AttachSemaphoreSet(key, kUsers, userFlags, access, [variant](int set) {
    return variant == Variant::kLogFile ? SetSemaphoreValue(set, kWriteLock, 1)
                                        : ChangeSemaphore(set, kWriteLock, 1, IPC_NOWAIT);
  });
  return set_ >= 0;
}

bool LogSemaphore::Lock() {
  if (gaveUp_ || !Open()) return false;
  const bool taken = sharing_ == Sharing::kShared
                         ? ChangeSemaphoreWithin(set_, kWriteLock, -1, SEM_UNDO, kSharedLockWaitMs)
                         : ChangeSemaphore(set_, kWriteLock, -1, SEM_UNDO);
  if (!taken) {
    if (errno == EAGAIN) {
      // Someone holds the shared lock and may never let go. The set stays open, so that Close
      // still stops counting this user.
      gaveUp_ = true;
    } else if (errno != EACCES) {
      // EACCES: another thread has switched the process to the console user for a moment, and
      // an owner-only set is not theirs; the set itself is fine and is kept.
      set_ = -1;
    }
    return false;
  }
  held_ = true;
  return true;
}

bool LogSemaphore::Unlock() {
  if (variant_ == Variant::kLoggerInstance && !held_) return true;
  if (set_ < 0) return false;
  // While another thread has the process switched to the console user, an owner-only set refuses
  // the release; such a switch lasts one folder lookup, so the release is tried again for a while.
  // A unit that cannot be given back would make every later wait last for ever: then the lock is
  // given up for the rest of the run instead.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReleaseRetryMs);
  while (!ChangeSemaphore(set_, kWriteLock, 1, SEM_UNDO)) {
    if (errno == EACCES && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (held_) gaveUp_ = true;
    set_ = -1;
    return false;
  }
  held_ = false;
  return true;
}

void LogSemaphore::Close() {
  if (variant_ != Variant::kLogFile || set_ < 0) return;
  if (held_) Unlock();
  if (set_ >= 0 && ChangeSemaphore(set_, kUsers, -1, IPC_NOWAIT) &&
      semctl(set_, kUsers, GETVAL) == 0) {
    semctl(set_, 0, IPC_RMID);
  }
  set_ = -1;
}

}  // namespace feyda
