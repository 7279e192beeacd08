#pragma once

namespace feyda {

// Called by the deleting walk after it has seen that the entry `name` of the open folder `dirFd` is
// a folder and before it opens it: the moment when a swapped-in link would be met. Tests use it to
// swap the folder; null (the default) does nothing. Not thread-safe; set it only in tests.
using DeleteWalkHook = void (*)(int dirFd, const char* name);
void SetDeleteWalkHookForTesting(DeleteWalkHook hook);

}  // namespace feyda
