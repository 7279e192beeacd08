#include "updater/program_runs.h"

#include <cstring>

namespace updater {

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
  if (failure.empty() && output != nullptr) output->swap(result.output);
  return failure;
}

}  // namespace updater
