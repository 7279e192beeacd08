#pragma once

namespace feyda {

// Message and target levels. The numbers are what is stored and compared: a target writes a
// message whose number is at least the target's own.
enum LogLevel : int {
  TRACE = 10,
  DEBUG = 20,
  INFO = 30,
  WARN = 40,
  ERROR = 50,
  FATAL = 60,
  NONE = 70,
};

// The name written into a line for a level number; "ALL" for a number outside the table.
const char* LogLevelName(int level);

}  // namespace feyda
