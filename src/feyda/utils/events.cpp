#include "feyda/utils/events.h"

#include <cerrno>
#include <new>

#include "feyda/log_core/log_level.h"
#include "feyda/utils/utils_log_hook.h"
#include "platform/condition_wait.h"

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

// Timed waits measure against a steady clock, so that setting the wall clock neither cuts a wait
// short nor stretches it.
bool InitCondition(pthread_cond_t* condition) {
  if (platform::InitSteadyCondition(condition) == 0) return true;
  UtilsLog(ERROR, kInternalSource, "Failed to initialise the Condition Variable");
  return false;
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
      status = platform::TimedWaitCondition(&event->condition, &event->mutex, milliseconds);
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
