#pragma once

namespace feyda {

// How long a library operation or job may show no progress before the run gives it up, in
// seconds: the setting KESTRUN_NO_PROGRESS_LIMIT_SECONDS (30 minutes unless a build sets it).
// A Quellix operation whose status, percentage and current item stay the same, or a TarnPIM job
// that reports nothing, for that long is cancelled and counts as failed, so that no run waits
// for ever and turns every later run away. The value lives alone in no_progress_limit.cpp: a
// program that defines this constant itself (the tests' short-limit kestrun) takes its own.
extern const int kNoProgressLimitSeconds;

}  // namespace feyda
