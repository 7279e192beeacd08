#pragma once

#include <pthread.h>

namespace feyda {

// An auto-reset event: SetEvnt signals it, and the wait that sees the signal re-arms it under the
// same lock, so a signal given while nobody waits stays pending for the next wait and is never
// lost, and several signals before one wait make one wake-up. Created on the heap by CreateEvnt
// and owned by whoever destroys it with DestroyEvent. SetEvnt and WaitforEvent may be called from
// any threads; destruction must not overlap either. Failures are reported through the utility log
// hook (sources "FeydaEvents" and "FeydaEventsIntl").
struct Feyda_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool reset;  // true: not signalled
};

// Results of WaitforEvent.
enum : int {
  kEventSignalled = 0,
  kEventTimedOut = 1,
  kEventWaitError = 2,
};

// A new event that is not signalled, or null when it cannot be set up.
Feyda_Event_t* CreateEvnt();

// Signals `event` and wakes one waiting thread (the others go on waiting). A null event is
// reported and ignored.
void SetEvnt(Feyda_Event_t* event);

// Waits until `event` is signalled, without a limit when `milliseconds` is -1 and otherwise for
// at most that many milliseconds (a negative limit other than -1 counts as 0). The event is
// not signalled again afterwards, whatever the result. Returns kEventSignalled, kEventTimedOut,
// or kEventWaitError (also for a null event).
int WaitforEvent(Feyda_Event_t* event, int milliseconds);

// Destroys the event and frees it: 0, or -1 for a null event.
int DestroyEvent(Feyda_Event_t* event);

}  // namespace feyda
