#include <cstdio>

#include "feyda/utils/process_utils.h"
#include "frontend/run_driver.h"

namespace {

// Every local user can read a root process's argument list. The proxy password leaves it in the
// program's first code: the loader runs the executable's pre-initialisers before any library
// initializes itself, well before main.
void TakePasswordsAtStart(int argc, char** argv, char** /*environment*/) {
  TakeProxyPasswords(argc, argv);
}

__attribute__((section(".preinit_array"),
               used)) void (*const kTakePasswordsAtStart)(int, char**,
                                                          char**) = TakePasswordsAtStart;

}  // namespace

int main(int argc, char** argv) {
  feyda::PrepareProcessStart();
  // Line buffering keeps standard output in step with standard error when an MDM script captures
  // both into one file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return RunDriver(argc, argv);
}
