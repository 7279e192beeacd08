#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The id is asked of the kernel once per thread. A forked child's only thread has a new id, so
// the child forgets the id it inherited.
thread_local unsigned long cachedThreadId = 0;

void ForgetThreadId() { cachedThreadId = 0; }

const bool forgetInChild = pthread_atfork(nullptr, nullptr, ForgetThreadId) == 0;

}  // namespace

unsigned long CurrentThreadId() {
  (void)forgetInChild;
  if (cachedThreadId == 0) cachedThreadId = static_cast<unsigned long>(syscall(SYS_gettid));
  return cachedThreadId;
}

}  // namespace platform
