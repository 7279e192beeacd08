#include "feyda/utils/semaphore_set.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace feyda {

namespace {

// Attempts at attaching while another process creates or removes the same set.
constexpr int kAttachAttempts = 5;

// The argument of semctl, which the C library leaves to the caller to declare.
union SemaphoreValue {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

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

bool SetSemaphoreValue(int set, int number, int value) {
  SemaphoreValue argument;
  argument.val = value;
  return semctl(set, number, SETVAL, argument) == 0;
}

int AttachSemaphoreSet(key_t key, int usersNumber, int userFlags,
                       const std::function<bool(int set)>& initialise) {
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int set = semget(key, 0, 0);
    if (set >= 0) {
      if (ChangeSemaphore(set, usersNumber, 1, userFlags)) return set;
      // The last user removed the set between the two calls: look again.
      if (errno == EIDRM || errno == EINVAL) continue;
      return -1;
    }
    if (errno != ENOENT) return -1;
    set = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
    if (set < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (!initialise(set) || !ChangeSemaphore(set, usersNumber, 1, userFlags)) {
      semctl(set, 0, IPC_RMID);
      return -1;
    }
    return set;
  }
  return -1;
}

}  // namespace feyda
