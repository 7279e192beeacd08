#pragma once

// Helpers shared by the Kestrunner's check, download and install operations: what they print,
// the names they show for Tarn updates, and the Quellix progress polling they all do.

#include <chrono>
#include <string>
#include <vector>

#include "feyda/log/logger.h"
#include "platform/bounded_program.h"
#include "tarn/product_update.h"
#include "updater/quellix_api.h"

namespace updater {

// The separator line of the run's output and log.
extern const char kStarLine[];

// Writes `text` and a newline to standard output and flushes it, so that what the administrator
// sees is in order with the children's output and survives a killed run.
void PrintLine(const std::string& text);

// The name of a Tarn update in the pipelines' lines: SAPCode/BuildVersion/Platform, with
// CodexVersion in place of an empty BuildVersion.
std::string TarnDisplayName(const Tarn::ProductUpdate& update);
// The name of a Tarn update in the result lists: SAPCode/BaseVersion/CodexVersion/Platform.
std::string TarnResultName(const Tarn::ProductUpdate& update);
// The name of its media folder under the download root: SAPCode_BuildVersion_Platform, with
// CodexVersion in place of an empty BuildVersion.
std::string TarnMediaFolderName(const Tarn::ProductUpdate& update);

// `updates` ordered by their display names, so every list and loop runs in byte order.
template <typename Container>
std::vector<Tarn::ProductUpdate*> InDisplayOrder(const Container& updates);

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

// True for the canonical text of a UUID as the program makes them (feyda::CreateUUIDString):
// 8-4-4-4-12 upper-case hexadecimal digits. The names of the program's own backups, mount folders
// and pipes carry one.
bool IsUuidText(const std::string& text);

// The disk-image tool and how long one of its runs may take (an attach of a large image is slow).
constexpr char kDiskImageTool[] = "/usr/bin/hdiutil";
constexpr int kDiskImageToolTimeoutMs = 10 * 60 * 1000;

// Why a bounded run did not end well: "" when it ended with status 0 within `timeoutMs`, else a
// reason ("it ended with status 3", "it could not be started: ...", ...).
std::string BoundedRunFailure(bool ran, const platform::BoundedProgramResult& result,
                              int timeoutMs);

// Runs the disk-image tool with `arguments` (its output in `output` when given); "" when it ended
// with status 0 within its time limit, else why not.
std::string RunDiskImageTool(const std::vector<std::string>& arguments,
                             std::string* output = nullptr);

// Logs "Entering <name>." at DEBUG when made and "Exiting <name>." when it goes, so that an
// operation with several ways out traces each of them.
class OperationTrace {
 public:
  OperationTrace(feyda::Logger& log, const char* name) : log_(log), name_(name) {
    log_.Debug("Entering %s.", name_);
  }
  ~OperationTrace() { log_.Debug("Exiting %s.", name_); }
  OperationTrace(const OperationTrace&) = delete;
  OperationTrace& operator=(const OperationTrace&) = delete;

 private:
  feyda::Logger& log_;
  const char* name_;
};

}  // namespace updater

#include <algorithm>

template <typename Container>
std::vector<Tarn::ProductUpdate*> updater::InDisplayOrder(const Container& updates) {
  std::vector<Tarn::ProductUpdate*> ordered(updates.begin(), updates.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Tarn::ProductUpdate* a, const Tarn::ProductUpdate* b) {
                     const std::string x = TarnDisplayName(*a), y = TarnDisplayName(*b);
                     if (x != y) return x < y;
                     return Tarn::ProductUpdateIdentityLess()(a, b);
                   });
  return ordered;
}
