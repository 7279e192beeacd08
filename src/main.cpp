#include <cstdio>

#include "feyda/utils/process_utils.h"
#include "frontend/run_driver.h"

int main(int argc, char** argv) {
  feyda::PrepareProcessStart();
  // Line buffering keeps standard output in step with standard error when an MDM script captures
  // both into one file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return RunDriver(argc, argv);
}
