#include "feyda/utils/semaphore_set.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "platform/semaphores.h"

namespace feyda {

namespace {

// Attempts at attaching while other processes create or remove sets under the same key. Each is a
// few system calls; the bound is generous because a local user may keep making sets under the key
// of an owner-only lock as fast as they are removed.
constexpr int kAttachAttempts = 1000;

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

bool ChangeSemaphoreWithin(int set, int number, int delta, int flags, int timeoutMs) {
  const int error = platform::ChangeSemaphoreWithin(set, number, delta, flags, timeoutMs);
  errno = error;
  return error == 0;
}

namespace {

// A set that only this effective user made, owns and can use: nobody else can hold it, change it
// or have made it in advance.
bool IsOwnSet(int set) {
  struct semid_ds info;
  SemaphoreValue argument;
  argument.buf = &info;
  if (semctl(set, 0, IPC_STAT, argument) != 0) return false;
  const uid_t self = geteuid();
  return info.sem_perm.cuid == self && info.sem_perm.uid == self &&
         (info.sem_perm.mode & 077) == 0 && info.sem_nsems == 2;
}

}  // namespace

int AttachSemaphoreSet(key_t key, int usersNumber, int userFlags, SemaphoreAccess access,
                       const std::function<bool(int set)>& initialise) {
  const bool ownerOnly = access == SemaphoreAccess::kOwnerOnly;
  // Creation comes first and follows the removal of a foreign set at once, so that a user who
  // keeps making sets under the key has the least time to slip one in between.
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int set = semget(key, 2, IPC_CREAT | IPC_EXCL | (ownerOnly ? 0600 : 0666));
    if (set >= 0) {
      if (!initialise(set) || !ChangeSemaphore(set, usersNumber, 1, userFlags)) {
        semctl(set, 0, IPC_RMID);
        return -1;
      }
      return set;
    }
    if (errno != EEXIST) return -1;
    set = semget(key, 0, 0);
    if (set < 0) {
      // The last user removed the set between the two calls: try again.
      if (errno == ENOENT) continue;
      return -1;
    }
    if (ownerOnly && !IsOwnSet(set)) {
      // Planted or left open by someone else: it goes, and the run carries on with a set of its
      // own, as if none had existed.
      if (semctl(set, 0, IPC_RMID) != 0 && errno != EIDRM && errno != EINVAL) return -1;
      continue;
    }
    if (ChangeSemaphore(set, usersNumber, 1, userFlags)) return set;
    // The last user removed the set between the two calls: look again.
    if (errno == EIDRM || errno == EINVAL) continue;
    return -1;
  }
  return -1;
}

}  // namespace feyda
