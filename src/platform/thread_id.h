#pragma once

namespace platform {

// The number the kernel gives the calling thread (the thread id a system monitor shows), written
// into every log line.
unsigned long CurrentThreadId();

}  // namespace platform
