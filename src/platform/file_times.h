#pragma once

// File timestamps, whose fields differ between systems.

namespace platform {

// Gives the open file `toFd` the access and modification times of the open file `fromFd`.
// False when either file's times cannot be read or set; `toFd` is then unchanged.
bool CopyFileTimes(int fromFd, int toFd);

}  // namespace platform
