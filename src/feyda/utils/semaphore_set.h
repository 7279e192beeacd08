#pragma once

#include <sys/types.h>

#include <functional>

namespace feyda {

// Small pieces shared by the System V semaphore locks (the log file lock, the stand-alone
// Logger's lock and the update run's lock). Each lock keeps its own layout: which semaphore of
// the set counts the users, with which flags a user is counted, and how a new set is made free.

// Changes semaphore `number` of `set` by `delta` with the semop `flags`, again when a signal
// interrupts the wait. False, with errno set, when the change fails.
bool ChangeSemaphore(int set, int number, int delta, int flags);

// Sets semaphore `number` of `set` to `value`. False, with errno set, when that fails.
bool SetSemaphoreValue(int set, int number, int value);

// Who may use a set.
enum class SemaphoreAccess {
  // Only this program uses the set, and a root run must never be held up or turned away by a set
  // that someone else made: it is created with mode 0600, and a set found under the key that
  // this effective user did not both create and own, that group or others may use, or that does
  // not have two semaphores is removed and made anew.
  kOwnerOnly,
  // Other programs of other users share the set: it is created with mode 0666 and any set found
  // under the key is used. Whoever waits on such a set must bound the wait.
  kShared,
};

// Attaches to the two-semaphore set under `key`, counting this user on semaphore `usersNumber`
// with `userFlags`, and returns the set id (-1 on failure). When there is no set it creates one
// (mode as `access` says) and calls `initialise` on it before counting the user; a set whose
// initialisation or count fails is removed again. Only the process that creates the set
// initialises it (IPC_EXCL), so a process that arrives meanwhile cannot reset a lock that is
// already taken; a set that its last user removes between the two calls, or that another process
// creates first, is looked up again (a few attempts).
int AttachSemaphoreSet(key_t key, int usersNumber, int userFlags, SemaphoreAccess access,
                       const std::function<bool(int set)>& initialise);

// Changes semaphore `number` of `set` by `delta`, waiting at most `timeoutMs` milliseconds.
// False, with errno set (EAGAIN when the time ran out), when the change fails.
bool ChangeSemaphoreWithin(int set, int number, int delta, int flags, int timeoutMs);

}  // namespace feyda
