#include "frontend/semaphore_lock.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string>

#include "feyda/utils/folder_utils.h"

namespace {

constexpr int kLockSemaphore = 0;
constexpr int kAttachSemaphore = 1;
// Attempts at attaching while another process creates or removes the same set.
constexpr int kAttachAttempts = 5;

// The argument of semctl, which the C library leaves to the caller to declare.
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

// The home folder, read as the console user.
std::string HomeFolderForKey() {
  std::string home;
  feyda::GetFolderPath(feyda::UserHomeFolder, home);
  return home;
}

// Attaches to the set under `key`, creating it with the lock at `initialCount` when there is none.
// Only the process that creates the set gives the lock its starting value (IPC_EXCL), so a process
// that arrives while another one creates it cannot reset a lock that is already taken.
int AttachSet(key_t key, int initialCount) {
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int set = semget(key, 0, 0);
    if (set >= 0) {
      if (ChangeSemaphore(set, kAttachSemaphore, 1, SEM_UNDO)) return set;
      // The last holder removed the set between our two calls: look again.
      if (errno == EIDRM || errno == EINVAL) continue;
      return -1;
    }
    if (errno != ENOENT) return -1;
    set = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
    if (set < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    SemaphoreValue value;
    value.val = initialCount;
    if (semctl(set, kLockSemaphore, SETVAL, value) != 0 ||
        !ChangeSemaphore(set, kAttachSemaphore, 1, SEM_UNDO)) {
      semctl(set, 0, IPC_RMID);
      return -1;
    }
    return set;
  }
  return -1;
}

}  // namespace

CVNSemaphoreLock::CVNSemaphoreLock(int projectId, int initialCount, int keySelector)
    : projectId_(projectId), initialCount_(initialCount) {
  const std::string path = keySelector == 1 ? HomeFolderForKey() : std::string("/tmp");
  if (path.empty()) return;
  const key_t key = ftok(path.c_str(), projectId_);
  if (key == static_cast<key_t>(-1)) return;
  semaphoreSet_ = AttachSet(key, initialCount_);
}

CVNSemaphoreLock::~CVNSemaphoreLock() {
  if (semaphoreSet_ < 0) return;
  // A lock still held when its object goes gives its unit back now rather than at process end.
  if (held_) Unlock();
  if (ChangeSemaphore(semaphoreSet_, kAttachSemaphore, -1, SEM_UNDO | IPC_NOWAIT) &&
      semctl(semaphoreSet_, kAttachSemaphore, GETVAL) == 0) {
    semctl(semaphoreSet_, 0, IPC_RMID);
  }
  semaphoreSet_ = -1;
}

bool CVNSemaphoreLock::Lock() {
  if (semaphoreSet_ < 0) return false;
  if (!ChangeSemaphore(semaphoreSet_, kLockSemaphore, -1, SEM_UNDO | IPC_NOWAIT)) return false;
  held_ = true;
  return true;
}

bool CVNSemaphoreLock::IsLocked() {
  if (semaphoreSet_ < 0) return false;
  const int value = semctl(semaphoreSet_, kLockSemaphore, GETVAL);
  return value >= 0 && value < initialCount_;
}

bool CVNSemaphoreLock::Unlock() {
  if (!held_) return true;
  if (semaphoreSet_ < 0) return false;
  if (!ChangeSemaphore(semaphoreSet_, kLockSemaphore, 1, SEM_UNDO)) return false;
  held_ = false;
  return true;
}
