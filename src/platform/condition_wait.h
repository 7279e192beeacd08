#pragma once

// Timed waits on a condition variable that measure against a steady clock, so that setting the
// wall clock neither cuts a wait short nor stretches it. Systems offer this in different ways
// (a clock attribute, or a relative wait).

#include <pthread.h>

namespace platform {

// Initialises `condition` for TimedWaitCondition. 0, or the error number when it cannot be set up
// (`condition` is then not initialised).
int InitSteadyCondition(pthread_cond_t* condition);

// Waits on `condition`, whose `mutex` the caller holds, for at most `milliseconds` (0 for a
// negative count). Returns 0 when woken, ETIMEDOUT when the time ran out, another error number on
// failure; the mutex is held again on return in every case.
int TimedWaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int milliseconds);

}  // namespace platform
