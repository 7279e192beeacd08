#include "feyda/log/log_semaphore.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <utility>

#include "feyda/utils/semaphore_set.h"

namespace feyda {

namespace {

constexpr int kUsers = 0;
constexpr int kWriteLock = 1;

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
    } else {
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
  if (!ChangeSemaphore(set_, kWriteLock, 1, SEM_UNDO)) {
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
