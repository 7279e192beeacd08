/*
 * Applies one semaphore operation under a deadline, retrying when a signal interrupts the wait and
 * returning other errors to the caller.
 */
#include "platform/semaphores.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <chrono>

namespace platform {

int ChangeSemaphoreWithin(int set, int number, int delta, int flags, int timeoutMs) {
  struct sembuf op;
  op.sem_num = static_cast<unsigned short>(number);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  using Clock = std::chrono::steady_clock;
  // Fixed once on a monotonic clock, so repeated signals cannot stretch the total wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return EAGAIN;
    struct timespec wait;
    // With 1500 ms left this gives 1 second and 500000000 nanoseconds.
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (semtimedop(set, &op, 1, &wait) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace platform
