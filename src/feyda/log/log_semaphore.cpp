#include "feyda/log/log_semaphore.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <utility>

namespace feyda {

namespace {

constexpr int kUsers = 0;
constexpr int kWriteLock = 1;
// Attempts at attaching while another process creates or removes the same set.
constexpr int kAttachAttempts = 5;

union SemaphoreValue {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

bool ChangeSemaphore(int set, int number, int delta, int flags) {
  struct sembuf op;
  op.sem_num = static_cast<unsigned short>(number);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  while (semop(set, &op, 1) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

LogSemaphore::LogSemaphore(Variant variant, std::string keyPath, int projectId)
    : variant_(variant), keyPath_(std::move(keyPath)), projectId_(projectId) {}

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
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int set = semget(key, 0, 0);
    if (set >= 0) {
      if (ChangeSemaphore(set, kUsers, 1, userFlags)) {
        set_ = set;
        return true;
      }
      if (errno == EIDRM || errno == EINVAL) continue;  // removed by its last user meanwhile
      return false;
    }
    if (errno != ENOENT) return false;
    set = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
    if (set < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool freed;
    if (variant_ == Variant::kLogFile) {
      SemaphoreValue value;
      value.val = 1;
      freed = semctl(set, kWriteLock, SETVAL, value) == 0;
    } else {
      freed = ChangeSemaphore(set, kWriteLock, 1, IPC_NOWAIT);
    }
    if (!freed || !ChangeSemaphore(set, kUsers, 1, userFlags)) {
      semctl(set, 0, IPC_RMID);
      return false;
    }
    set_ = set;
    return true;
  }
  return false;
}

bool LogSemaphore::Lock() {
  if (!Open()) return false;
  if (!ChangeSemaphore(set_, kWriteLock, -1, SEM_UNDO)) {
    set_ = -1;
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
