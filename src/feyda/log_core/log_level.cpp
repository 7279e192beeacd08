/*
 * Maps a level number to its name by exact match, so a value between two levels, such as 35,
 * yields "ALL".
 */
#include "feyda/log_core/log_level.h"

namespace feyda {

const char* LogLevelName(int level) {
  switch (level) {
    case TRACE:
      return "TRACE";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARN:
      return "WARN";
    case ERROR:
      return "ERROR";
    case FATAL:
      return "FATAL";
    case NONE:
      return "NONE";
    default:
      return "ALL";
  }
}

}  // namespace feyda
