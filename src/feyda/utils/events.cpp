#include "feyda/utils/events.h"

#include <cerrno>
#include <ctime>
#include <new>

#include "feyda/log/log_level.h"
#include "feyda/utils/utils_log_hook.h"

namespace feyda {

namespace {

const char kSource[] = "FeydaEvents";
const char kInternalSource[] = "FeydaEventsIntl";

bool InitMutex(pthread_mutex_t* mutex) {
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    UtilsLog(ERROR, kInternalSource, "Failed to initialise the Mutex");
    return false;
  }
  return true;
}

// Timed waits measure against the monotonic clock, so that setting the wall clock neither cuts a
// wait short nor stretches it.
bool InitCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  bool ok = pthread_condattr_init(&attributes) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!ok) UtilsLog(ERROR, kInternalSource, "Failed to initialise the Condition Variable");
  return ok;
}

// The monotonic time `milliseconds` from now (now itself for a negative count).
timespec DeadlineAfter(int milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (milliseconds > 0) {
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  return deadline;
}

}  // namespace

Feyda_Event_t* CreateEvnt() {
  Feyda_Event_t* event = new (std::nothrow) Feyda_Event_t;
  if (event == nullptr) {
    UtilsLog(WARN, kSource, "Failed in CreateEvnt");
    return nullptr;
  }
  if (!InitMutex(&event->mutex)) {
    delete event;
    UtilsLog(WARN, kSource, "Failed in CreateEvnt");
    return nullptr;
  }
  if (!InitCondition(&event->condition)) {
    pthread_mutex_destroy(&event->mutex);
    delete event;
    UtilsLog(WARN, kSource, "Failed in CreateEvnt");
    return nullptr;
  }
  pthread_mutex_lock(&event->mutex);
  event->reset = true;
  pthread_mutex_unlock(&event->mutex);
  return event;
}

void SetEvnt(Feyda_Event_t* event) {
  if (event == nullptr) {
    UtilsLog(ERROR, kSource, "NULL Feyda_Event_t object passed in SetEvnt ");
    return;
  }
  pthread_mutex_lock(&event->mutex);
  event->reset = false;
  pthread_cond_signal(&event->condition);
  pthread_mutex_unlock(&event->mutex);
}

int WaitforEvent(Feyda_Event_t* event, int milliseconds) {
  if (event == nullptr) {
    UtilsLog(ERROR, kSource, "NULL Feyda_Event_t object passed in WaitforEvent ");
    return kEventWaitError;
  }
  if (pthread_mutex_lock(&event->mutex) != 0) return kEventWaitError;
  int result = kEventSignalled;
  while (event->reset) {
    int status;
    if (milliseconds == -1) {
      status = pthread_cond_wait(&event->condition, &event->mutex);
    } else {
      // A wake-up that finds the event taken by another waiter waits again for the full time.
      timespec deadline = DeadlineAfter(milliseconds);
      status = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
    }
    if (status == ETIMEDOUT) {
      // A signal that arrived as the time ran out is still a signal: report it rather than
      // consume it unseen.
      result = event->reset ? kEventTimedOut : kEventSignalled;
      break;
    }
    if (status != 0) {
      result = kEventWaitError;
      break;
    }
  }
  // Re-arm under the same lock as the wake-up it consumes, so that a later signal stays pending.
  event->reset = true;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

int DestroyEvent(Feyda_Event_t* event) {
  if (event == nullptr) {
    UtilsLog(ERROR, kSource, "NULL Feyda_Event_t object passed in DestroyEvent ");
    return -1;
  }
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}

}  // namespace feyda
