/*
 * Drives a library operation that runs in the background by starting it, polling it and deciding
 * how it ended. RunQuellixOperation takes its status numbers and log texts from one of the kind
 * tables and reaches the library only through `calls`, so the same loop serves a check, a download
 * and an install. Each pass starts the operation and polls through QueryQuellixProgress until the
 * status is no longer the kind's running one; a demand for credentials can lead to one further
 * pass. The run's state lives in locals and in the returned result, so separate runs share nothing
 * here.
 */
#include "updater/quellix_operation.h"

#include <cstring>
#include <thread>

#include "feyda/utils/no_progress_limit.h"

namespace updater {

// These tables are filled by position, so the values must stay in the field order of
// QuellixOperationKind. The null percentName keeps a check from logging percentage lines.
const QuellixOperationKind kQuellixCheck = {QLXOperationCheck,
                                            QLXStatusCheckRunning,
                                            QLXStatusCheckDone,
                                            "CheckForUpdates",
                                            "Error in fetching the CFU progress.",
                                            "check",
                                            nullptr,
                                            "Proxy credentials are required, retrying the CFU."};

const QuellixOperationKind kQuellixDownload = {QLXOperationDownload,
                                               QLXStatusDownloadRunning,
                                               QLXStatusDownloadDone,
                                               "DownloadUpdates",
                                               "Error in fetching the DownloadUpdate progress.",
                                               "download",
                                               "Download",
                                               "Proxy credentials are rquired, retrying the CFU."};

// An install is never retried with credentials: its end decides by its status alone.
const QuellixOperationKind kQuellixInstall = {QLXOperationInstall,
                                              QLXStatusInstallRunning,
                                              QLXStatusInstallDone,
                                              "InstallUpdates",
                                              "Error in fetching the InstallUpdate progress.",
                                              "install",
                                              "Install",
                                              nullptr};

QuellixRunResult RunQuellixOperation(feyda::Logger& log, const QuellixOperationKind& kind,
                                     const QuellixOperationCalls& calls) {
  QuellixRunResult result;
  // Declared outside the loop so that it outlives a pass, which is what limits the run to a single
  // retry.
  bool retryAllowed = true;
  for (;;) {
    int error = -1;
    // An empty `start` counts as a failed one and leaves startError at -1. When the start of a
    // retry fails, `last` and `ended` still hold what the first pass read.
    if (!calls.start || !calls.start(error)) {
      result.end = QuellixRunEnd::kNotStarted;
      result.startError = error;
      return result;
    }
    // Made anew in each pass, so a retry gets the whole limit again. A `calls.stalled` given by
    // the caller is not reset between passes.
    NoProgressWatch watch;
    int lastPercent = 0;
    QuellixProgress progress;
    do {
      // The wait comes before the poll, so even the first answer is read one interval after the
      // start. `wait` is called without a test and must not be empty.
      calls.wait();
      if (!QueryQuellixProgress(calls.getProgress, kind.operation, progress)) {
        log.Error("", "%s", kind.progressFailure);
        result.end = QuellixRunEnd::kProgressLost;
        return result;
      }
      // Stored before the stall test, so that a run given up still reports the answer it was stuck
      // on.
      result.last = progress;
      // With the built-in watch, an answer that has just left the running status is never taken
      // for a stall, because the changed status counts as progress.
      if (calls.stalled ? calls.stalled(progress) : watch.stalled(progress)) {
        GiveUpStalledOperation(log, calls.userAction, kind.stalledName);
        result.end = QuellixRunEnd::kStalled;
        return result;
      }
      log.Debug("%s statusCode(%d) errorCode(%d) percent(%d) curRefId(%s) errorCodeString(%s)",
                kind.traceName, progress.status, progress.error, progress.percent,
                progress.currentId.c_str(), progress.errorText.c_str());
      // Logs a percentage only when it changes: polls of 0, 10, 10 and 25 give lines for 10 and
      // 25, since lastPercent starts at 0.
      if (kind.percentName != nullptr && progress.status == kind.runningStatus &&
          progress.percent != lastPercent) {
        log.Debug(" %s progress (%d)", kind.percentName, progress.percent);
        lastPercent = progress.percent;
      }
    } while (progress.status == kind.runningStatus);
    // Kept apart from `last`, which a retry overwrites with its first poll; if that retry then
    // stalls, `ended` still tells how the first pass finished.
    result.endedOnce = true;
    result.ended = progress;

    // The error number alone is not enough: an operation that reached its done status has ended,
    // whatever error comes with it.
    const bool asksForCredentials = kind.retryText != nullptr &&
                                    progress.status != kind.doneStatus &&
                                    progress.error == QLXErrorProxyCredentialsRequired;
    if (!asksForCredentials) {
      result.end = QuellixRunEnd::kEnded;
      return result;
    }
    // Once with the credentials of the command line, and only when there are some.
    if (retryAllowed && calls.setProxy) {
      if (!calls.setProxy()) {
        log.Error("", "Proxy credentials are required, failed to set the Quellix proxy info.");
        result.end = QuellixRunEnd::kProxyNotSet;
        return result;
      }
      // Cleared only once the credentials were handed over; a second demand then falls through to
      // the refusal below.
      retryAllowed = false;
      log.Info("%s", kind.retryText);
      continue;
    }
    log.Error("", "Quellix failed due to proxy authorization requirements.");
    result.end = QuellixRunEnd::kProxyRefused;
    return result;
  }
}

void WaitForNextPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(kQuellixPollMs)); }

NoProgressWatch::NoProgressWatch() : since_(std::chrono::steady_clock::now()) {}

bool NoProgressWatch::stalled(const QuellixProgress& progress) {
  // Status 2, 40 percent and item "A" give "2/40/A". The error number and text are left out, so a
  // change in those alone does not count as progress.
  const std::string seen = std::to_string(progress.status) + "/" +
                           std::to_string(progress.percent) + "/" + progress.currentId;
  const auto now = std::chrono::steady_clock::now();
  // `seen_` starts empty and `seen` contains slashes, so the first call always lands here and the
  // limit counts from the first poll, not from construction.
  if (seen != seen_) {
    seen_ = seen;
    since_ = now;
    return false;
  }
  return now - since_ > std::chrono::seconds(feyda::kNoProgressLimitSeconds);
}

void GiveUpStalledOperation(feyda::Logger& log, QLXUserActionFn userAction, const char* what) {
  log.Error("", "Quellix showed no progress in its %s for (%d) seconds; it is given up.", what,
            feyda::kNoProgressLimitSeconds);
  // The cancel is a request whose error is not looked at; without an entry point only the log line
  // remains.
  int error = 0;
  if (userAction != nullptr) userAction(&error, QLXActionCancel);
}

bool QueryQuellixProgress(QLXGetprogressFn getProgress, int operation, QuellixProgress& out) {
  if (getProgress == nullptr) return false;
  QLXProgressRecord record;
  // Zeroed so that errorCodeString reads as null when the call does not fill it in.
  std::memset(&record, 0, sizeof record);
  int status = -1, error = 0, percent = 0;
  const char* currentId = nullptr;
  // A return of 0 means failure. The answers go into locals first, which is what leaves `out`
  // unchanged here.
  if (getProgress(operation, &status, &error, &percent, &currentId, &record) == 0) return false;
  out.status = status;
  out.error = error;
  out.percent = percent;
  // A std::string must not be built from a null pointer, so a missing text becomes an empty one.
  out.currentId = currentId != nullptr ? currentId : "";
  out.errorText = record.errorCodeString != nullptr ? record.errorCodeString : "";
  return true;
}

bool StartQuellixOperation(int (*start)(int*, const char* const*, int), const std::string& id,
                           int& outError, int retryWaitMs) {
  outError = -1;
  if (start == nullptr) return false;
  // The list of ids ends with a null pointer; the first entry points into `id`, which outlives the
  // calls.
  const char* ids[] = {id.c_str(), nullptr};
  for (int call = 1;; ++call) {
    int error = -1;
    const int result = start(&error, ids, 0);
    outError = error;
    if (result != 0 && error == 0) return true;
    // A return of 0 is tried again whatever the error, a nonzero return only when the error is a
    // busy one. So 0 with error 5 is repeated, while 1 with error 5 fails at once. Ten calls have
    // nine waits between them, about 9 seconds by default.
    const bool again = result == 0 || error == QLXErrorBusy || error == QLXErrorBusyAgain;
    if (!again || call == 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(retryWaitMs));
  }
}

}  // namespace updater
