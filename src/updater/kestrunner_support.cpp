#include "updater/kestrunner_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "feyda/utils/no_progress_limit.h"

namespace updater {

const char kStarLine[] = "**************************************************";

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

std::string BuildOrCodex(const Tarn::ProductUpdate& update) {
  const std::string build = update.property(Tarn::kBuildVersion);
  return build.empty() ? update.property(Tarn::kCodexVersion) : build;
}

}  // namespace

// The dashes follow from the groups: 8 digits, then a dash at 8, 13, 18 and 23, which leaves 12
// digits to reach 36. Lower-case digits are refused.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string BoundedRunFailure(bool ran, const platform::BoundedProgramResult& result,
                              int timeoutMs) {
  // Tested first, so a run that was stopped is reported as a timeout whatever its other fields
  // say. Whole minutes only: 600000 ms gives 10, and 90000 would give 1.
  if (result.timedOut) {
    return "it did not end within " + std::to_string(timeoutMs / 60000) +
           " minutes and was stopped";
  }
  if (!result.started) {
    return std::string("it could not be started: ") +
           (result.startError != 0 ? std::strerror(result.startError) : "no process");
  }
  if (!ran) return "its end could not be awaited";
  if (result.exitStatus != 0) return "it ended with status " + std::to_string(result.exitStatus);
  return "";
}

std::string RunDiskImageTool(const std::vector<std::string>& arguments, std::string* output) {
  platform::BoundedProgram program;
  program.path = kDiskImageTool;
  program.arguments = arguments;
  program.workingFolder = "/";
  program.captureOutput = output != nullptr;
  program.timeoutMs = kDiskImageToolTimeoutMs;
  platform::BoundedProgramResult result;
  const bool ran = platform::RunBoundedProgram(program, result);
  const std::string failure = BoundedRunFailure(ran, result, kDiskImageToolTimeoutMs);
  // Swapped in only after success, so on failure the caller's string keeps its old content.
  if (failure.empty() && output != nullptr) output->swap(result.output);
  return failure;
}

std::string TarnDisplayName(const Tarn::ProductUpdate& update) {
  return update.property(Tarn::kSAPCode) + "/" + BuildOrCodex(update) + "/" +
         update.property(Tarn::kPlatform);
}

std::string TarnResultName(const Tarn::ProductUpdate& update) {
  return update.property(Tarn::kSAPCode) + "/" + update.property(Tarn::kBaseVersion) + "/" +
         update.property(Tarn::kCodexVersion) + "/" + update.property(Tarn::kPlatform);
}

std::string TarnMediaFolderName(const Tarn::ProductUpdate& update) {
  return update.property(Tarn::kSAPCode) + "_" + BuildOrCodex(update) + "_" +
         update.property(Tarn::kPlatform);
}

void WaitForNextPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(kQuellixPollMs)); }

NoProgressWatch::NoProgressWatch() : since_(std::chrono::steady_clock::now()) {}

bool NoProgressWatch::stalled(const QuellixProgress& progress) {
  const std::string seen = std::to_string(progress.status) + "/" +
                           std::to_string(progress.percent) + "/" + progress.currentId;
  const auto now = std::chrono::steady_clock::now();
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
  int error = 0;
  if (userAction != nullptr) userAction(&error, QLXActionCancel);
}

bool QueryQuellixProgress(QLXGetprogressFn getProgress, int operation, QuellixProgress& out) {
  if (getProgress == nullptr) return false;
  QLXProgressRecord record;
  // Zeroed so that an error string the call does not set reads as null below and becomes empty
  // text.
  std::memset(&record, 0, sizeof record);
  int status = -1, error = 0, percent = 0;
  const char* currentId = nullptr;
  if (getProgress(operation, &status, &error, &percent, &currentId, &record) == 0) return false;
  out.status = status;
  out.error = error;
  out.percent = percent;
  out.currentId = currentId != nullptr ? currentId : "";
  // Both texts are copied into strings, so the answer does not depend on how long Quellix keeps
  // its own buffers.
  out.errorText = record.errorCodeString != nullptr ? record.errorCodeString : "";
  return true;
}

bool StartQuellixOperation(int (*start)(int*, const char* const*, int), const std::string& id,
                           int& outError, int retryWaitMs) {
  outError = -1;
  if (start == nullptr) return false;
  const char* ids[] = {id.c_str(), nullptr};
  for (int call = 1;; ++call) {
    int error = -1;
    const int result = start(&error, ids, 0);
    outError = error;
    if (result != 0 && error == 0) return true;
    // A call that returned nonzero with any other error is final and is not repeated. After the
    // tenth call there is no wait, so at 1000 ms the waits add up to at most 9 seconds. Go by the
    // return value: a call that returns 0 can leave outError at 0 too.
    const bool again = result == 0 || error == QLXErrorBusy || error == QLXErrorBusyAgain;
    if (!again || call == 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(retryWaitMs));
  }
}

}  // namespace updater
