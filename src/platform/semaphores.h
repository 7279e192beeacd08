#pragma once

namespace platform {

// Changes semaphore `number` of the System V set `set` by `delta` with the semop `flags`, waiting
// at most `timeoutMs` milliseconds for the change to become possible (again after a signal, for
// what is left of the time). Returns 0 on success, EAGAIN when the time ran out, otherwise the
// system's error number.
int ChangeSemaphoreWithin(int set, int number, int delta, int flags, int timeoutMs);

}  // namespace platform
