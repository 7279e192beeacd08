#pragma once

// Running the system's tools as root with bounded waits, and the names the run gives its own
// folders and pipes.

#include <string>
#include <vector>

#include "platform/bounded_program.h"

namespace updater {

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

}  // namespace updater
