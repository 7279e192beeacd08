/*
 * Copies access and modification times between open files in one futimens call, keeping
 * nanoseconds.
 */
#include "platform/file_times.h"

#include <sys/stat.h>

namespace platform {

bool CopyFileTimes(int fromFd, int toFd) {
  struct stat info;
  if (fstat(fromFd, &info) != 0) return false;
  const timespec times[2] = {info.st_atim, info.st_mtim};
  return futimens(toFd, times) == 0;
}

}  // namespace platform
