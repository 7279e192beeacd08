#pragma once

// Running one Quellix operation (a check, a download or an install) to its end: start it, poll
// its progress until it leaves its running status, give it up when it shows no progress for the
// limit, and retry it once with the proxy credentials when Quellix asks for them. The callers
// decide what the end means; this is the one place that does the waiting.

#include <chrono>
#include <functional>
#include <string>

#include "feyda/log_core/logger.h"
#include "updater/quellix_api.h"

namespace updater {

// One answer of QLXGetprogress.
struct QuellixProgress {
  int status = -1;
  int error = 0;
  int percent = 0;
  std::string currentId;
  std::string errorText;
};

// The wait between two progress polls.
constexpr int kQuellixPollMs = 300;
void WaitForNextPoll();

// Watches a polled Quellix operation: stalled() is true once its status, percentage and current
// item have stayed the same for longer than feyda::kNoProgressLimitSeconds.
class NoProgressWatch {
 public:
  NoProgressWatch();
  bool stalled(const QuellixProgress& progress);

 private:
  std::string seen_;
  std::chrono::steady_clock::time_point since_;
};

// Logs that the Quellix operation `what` ("check", "download", "install") showed no progress
// for the limit, and asks Quellix to cancel it; the caller then fails the step.
void GiveUpStalledOperation(feyda::Logger& log, QLXUserActionFn userAction, const char* what);

// Calls QLXGetprogress for `operation` with a fresh progress record. False when the entry point is
// missing or the call fails; `out` then keeps its values.
bool QueryQuellixProgress(QLXGetprogressFn getProgress, int operation, QuellixProgress& out);

// Starts a Quellix download or install of one update: up to 10 calls, 1 second apart, while the
// call fails or Quellix reports itself busy (12 or 14). True when the last call succeeded with
// error 0; `outError` is the error of the last call (-1 for a missing entry point). A call that
// fails without naming an error counts as failed, never as started.
bool StartQuellixOperation(int (*start)(int*, const char* const*, int), const std::string& id,
                           int& outError, int retryWaitMs = 1000);

// What differs between the operations: which progress is read, its running and done statuses,
// and the texts of the lines the run logs for it.
struct QuellixOperationKind {
  int operation;                // QLXOperationCheck, QLXOperationDownload, QLXOperationInstall
  int runningStatus;            // the status while it runs
  int doneStatus;               // the status it ends well with
  const char* traceName;        // "CheckForUpdates": the DEBUG line of every poll
  const char* progressFailure;  // the ERROR line when a poll fails
  const char* stalledName;      // "check": the ERROR line when it is given up
  const char* percentName;      // "Download": DEBUG " Download progress (N)"; null for none
  const char* retryText;        // INFO before the retry with credentials; null: never retried
};

extern const QuellixOperationKind kQuellixCheck;
extern const QuellixOperationKind kQuellixDownload;
extern const QuellixOperationKind kQuellixInstall;

// How a run of an operation ended. Every end but kEnded has been logged here.
enum class QuellixRunEnd {
  kEnded,         // it left its running status: `last` says how (done or failed)
  kNotStarted,    // the start failed: `startError` says why (nothing logged here)
  kProgressLost,  // a poll failed
  kStalled,       // no progress for the limit: given up, and Quellix asked to cancel it
  kProxyNotSet,   // Quellix asked for the proxy credentials, which could not be handed to it
  kProxyRefused,  // Quellix asked for them with none given, or again after the retry
};

struct QuellixRunResult {
  QuellixRunEnd end = QuellixRunEnd::kNotStarted;
  int startError = -1;
  QuellixProgress last;  // the last progress read (status -1 when none was)
  // The last pass that left the running status (a run retried with credentials has two).
  bool endedOnce = false;
  QuellixProgress ended;
};

// The library's side of a run, so that a test can script it.
struct QuellixOperationCalls {
  // Starts the operation; false with the library's error when it did not start.
  std::function<bool(int& error)> start;
  QLXGetprogressFn getProgress = nullptr;
  QLXUserActionFn userAction = nullptr;
  // Hands the proxy credentials to Quellix; empty when none were given on the command line.
  std::function<bool()> setProxy;
  // The wait before each poll.
  std::function<void()> wait = WaitForNextPoll;
  // Whether the operation shows no progress for too long; empty: a NoProgressWatch decides.
  std::function<bool(const QuellixProgress&)> stalled;
};

// Runs the operation of `kind` through `calls` until it ends one of the ways above.
QuellixRunResult RunQuellixOperation(feyda::Logger& log, const QuellixOperationKind& kind,
                                     const QuellixOperationCalls& calls);

}  // namespace updater
