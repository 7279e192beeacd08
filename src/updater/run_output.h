#pragma once

// What the run writes for the administrator: its output lines, the separator line it shares with
// the log, and the DEBUG trace of each operation's way in and out.

#include <string>

#include "feyda/log_core/logger.h"

namespace updater {

// The separator line of the run's output and log.
extern const char kStarLine[];

// Writes `text` and a newline to standard output and flushes it, so that what the administrator
// sees is in order with the children's output and survives a killed run.
void PrintLine(const std::string& text);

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
