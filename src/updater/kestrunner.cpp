// Construction and destruction of the Kestrunner: what the run's updater object owns and how it
// lets go of the loaded libraries.

#include "updater/kestrunner.h"
#include "updater/run_output.h"

namespace {

// Channels whose updates Kestrun never processes.
const char* const kUnsupportedChannels[] = {
    "CorvaneFolioPressR6-2.0",
    "CorvaneFolioPressSK-2.0",
    "CorvaneFolioPressSK2014-2.0",
};

}  // namespace

Kestrunner::Kestrunner(const std::string& proxyUserName, const std::string& proxyPassword)
    : feyda::Logger("Kestrun", "", "Zelvik", "Utilities", "Kestrun"),
      proxyUserName(proxyUserName),
      proxyPassword(proxyPassword) {
  for (const char* channel : kUnsupportedChannels) unsupportedChannels.insert(channel);
}

Kestrunner::~Kestrunner() {
  const updater::OperationTrace trace(*this, "~Kestrunner");
  ostle.terminate();
  if (quellixLibrary.IsLoaded()) {
    if (QLXTerminate != nullptr && QLXTerminate() == 0) {
      Warn("", "Failed to terminate the Quellix cleanly.");
    }
    if (!quellixLibrary.Unload()) Warn("", "Failed to unload the Quellix library cleanly.");
  }
  if (pellumHelperLibrary.IsLoaded() && !pellumHelperLibrary.Unload()) {
    Warn("", "Failed to unload the PellumUpdateHelper library cleanly.");
  }
}
