// Feeds arbitrary bytes to the walks of the two Quellix documents (installed channels and
// available updates) and checks what must hold whatever the library hands out: no crash, and a
// failed walk leaves the installed-channel set as it was.
#include <cstdint>
#include <set>
#include <string>

#include "feyda/log_core/logger.h"
#include "updater/quellix_documents.h"
#include "updater/update_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  feyda::Logger log("FuzzQuellixDocuments");  // no target: messages go nowhere

  std::set<std::string> channels = {"kept"};
  if (!updater::WalkInstalledChannels(xml, log, channels) &&
      (channels.size() != 1 || *channels.begin() != "kept")) {
    __builtin_trap();
  }

  const std::set<std::string> unsupported = {"CorvaneFolioPressSK-2.0"};
  const std::set<std::string> filter = {"A", "B"};
  updater::AvailableUpdatesWalk walk;
  walk.unsupportedChannels = &unsupported;
  walk.isExcluded = [&](const std::string& channel, const std::set<std::string>& recommended) {
    return updater::IsChannelExcluded(true, filter, channels, channel, recommended);
  };
  updater::WalkAvailableUpdates(xml, log, walk);
  if (walk.selfUpdateFound && (walk.selfUpdateVersion.empty() || walk.selfUpdateFileName.empty() ||
                               walk.selfUpdateExecutableName.empty())) {
    __builtin_trap();
  }
  return 0;
}
