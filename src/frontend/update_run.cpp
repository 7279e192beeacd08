#include "frontend/update_run.h"

#include "feyda/log/logger.h"

int runUpdate(const UpdateRunRequest&) {
  // The update machinery is not part of this build yet: say so and fail the run.
  feyda::KestrunLogger().Error("", "Update run is not available in this build.");
  return 1;
}
