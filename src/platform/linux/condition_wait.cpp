/*
 * Provides timed condition waits on the monotonic clock, so setting the wall clock neither
 * lengthens nor shortens them. A condition must come from InitSteadyCondition before
 * TimedWaitCondition uses it, since the deadline is read against the condition's own clock.
 */
#include "platform/condition_wait.h"

#include <ctime>

namespace platform {

int InitSteadyCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  int status = pthread_condattr_init(&attributes);
  if (status != 0) return status;
  status = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (status == 0) status = pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
  return status;
}

int TimedWaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (milliseconds > 0) {
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Starting at 10.7 s, 1500 ms gives 11 s and 1200000000 ns, which carries to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  return pthread_cond_timedwait(condition, mutex, &deadline);
}

}  // namespace platform
