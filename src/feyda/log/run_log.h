#pragma once

#include <memory>

#include "feyda/log/log_target_default.h"

namespace feyda {

// Sets up the run's log, "Kestrun.log" in the console user's Library/Logs folder, as the first
// thing of a run: finds the user's home folder (as the console user), creates Library and
// Library/Logs when missing, moves a symbolic link at the log's path aside (or deletes it), and
// creates and registers the file target "Kestrun", so that every feyda::Logger with the target
// name "Kestrun" writes into the file.
//
// Returns the target, which the caller keeps until after the run's last message; null when the
// logs folder cannot be found or created (the run then ends with code 1 and writes nothing). A
// target that cannot open its file is returned unregistered: the run goes on and writes no lines.
std::unique_ptr<LogTargetDefault> SetUpRunLog();

}  // namespace feyda
