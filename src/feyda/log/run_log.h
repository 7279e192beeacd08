#pragma once

#include <memory>
#include <string>

#include "feyda/log/log_target_default.h"

namespace feyda {

// Sets up the run's log, "Kestrun.log" in the console user's Library/Logs folder, as the first
// thing of a run: finds the user's home folder (as the console user), creates Library and
// Library/Logs when missing, moves a symbolic link at the log's path aside (or deletes it), and
// creates and registers the file target "Kestrun", so that every feyda::Logger with the target
// name "Kestrun" writes into the file.
//
// When the console user's logs folder or the log in it cannot be used (she may have made the
// folder a file), the run logs to root's logs folder instead, and `outFallbackNote` (when given) is
// the one WARN line that says which folder and why (empty otherwise), for the caller to log after
// its banner. Returns the target, which the caller keeps until after the run's last message; null
// when no logs folder at all can be found or created (the run then ends with code 1, saying so on
// stderr). A target that cannot open its file is returned unregistered: the run goes on and writes
// no lines (logWritten() is false).
std::unique_ptr<LogTargetDefault> SetUpRunLog(std::string* outFallbackNote = nullptr);

// The target name of the run's log; every message sent to it is counted (see CountedLevels).
constexpr char kRunLogTarget[] = "Kestrun";

}  // namespace feyda
