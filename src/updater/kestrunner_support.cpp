#include "updater/kestrunner_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace updater {

const char kStarLine[] = "**************************************************";

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

std::string BuildOrCodex(const Tarn::ProductUpdate& update) {
  const std::string build = update.property("BuildVersion");
  return build.empty() ? update.property("CodexVersion") : build;
}

}  // namespace

std::string TarnDisplayName(const Tarn::ProductUpdate& update) {
  return update.property("SAPCode") + "/" + BuildOrCodex(update) + "/" +
         update.property("Platform");
}

std::string TarnResultName(const Tarn::ProductUpdate& update) {
  return update.property("SAPCode") + "/" + update.property("BaseVersion") + "/" +
         update.property("CodexVersion") + "/" + update.property("Platform");
}

std::string TarnMediaFolderName(const Tarn::ProductUpdate& update) {
  return update.property("SAPCode") + "_" + BuildOrCodex(update) + "_" +
         update.property("Platform");
}

void WaitForNextPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(kQuellixPollMs)); }

bool QueryQuellixProgress(QLXGetprogressFn getProgress, int operation, QuellixProgress& out) {
  if (getProgress == nullptr) return false;
  QLXProgressRecord record;
  std::memset(&record, 0, sizeof record);
  int status = -1, error = 0, percent = 0;
  const char* currentId = nullptr;
  if (getProgress(operation, &status, &error, &percent, &currentId, &record) == 0) return false;
  out.status = status;
  out.error = error;
  out.percent = percent;
  out.currentId = currentId != nullptr ? currentId : "";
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
    const bool again = result == 0 || error == QLXErrorBusy || error == QLXErrorBusyAgain;
    if (!again || call == 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(retryWaitMs));
  }
}

}  // namespace updater
