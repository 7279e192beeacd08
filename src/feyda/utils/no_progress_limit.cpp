#include "feyda/utils/no_progress_limit.h"

namespace feyda {

const int kNoProgressLimitSeconds = KESTRUN_NO_PROGRESS_LIMIT_SECONDS;

}  // namespace feyda
