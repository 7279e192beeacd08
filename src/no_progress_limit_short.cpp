// The no-progress limit of kestrun-short-limit, the kestrun that tests run to see a stuck
// operation given up within seconds; everything else is the same program.
#include "feyda/utils/no_progress_limit.h"

namespace feyda {

const int kNoProgressLimitSeconds = 3;

}  // namespace feyda
