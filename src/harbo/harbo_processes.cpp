// The running-process side of the path: the agent at work, and the applications that must not run
// while their product is updated.

#include <strings.h>

#include <thread>

#include "feyda/log_core/logger.h"
#include "harbo/exchange_files.h"
#include "harbo/harbo_update.h"
#include "harbo/registered_products.h"
#include "platform/applications.h"
#include "platform/bundle_info.h"
#include "platform/paths.h"

namespace Harbo {

namespace {

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

bool isHarboUpdaterRunning() {
  for (const platform::ProcessEntry& process : platform::ProcessList()) {
    // The agent runs as root: a copy that a user started cannot be the one working for this run,
    // and must not hold the run in its wait.
    if (process.uid != 0) continue;
    const std::string& executable = process.executablePath;
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos ||
        !EqualNoCase(executable.substr(slash + 1), "Pellum Updater")) {
      continue;
    }
    const std::string bundle = platform::BundleOfExecutable(executable);
    platform::BundleInfo info;
    if (!bundle.empty() && platform::ReadBundleInfo(bundle, info) &&
        EqualNoCase(info.identifier, "com.corvane.HarboVX")) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> findConflictingProcesses(const std::string& bundleId) {
  std::string root;
  if (!ReadRegisteredProductRoot(bundleId, root)) return {};
  root = platform::StandardizePath(root);
  // A bundle that cannot be read has no identifier: only the plug-in rule can apply then.
  platform::BundleInfo product;
  platform::ReadBundleInfo(root, product);
  const std::string& productId = product.identifier;

  std::set<std::string> names;
  const std::vector<platform::RunningApplication> running = platform::RunningApplications();
  // The product itself, at its registered place.
  for (const platform::RunningApplication& app : running) {
    if (!productId.empty() && app.bundleIdentifier == productId &&
        platform::StandardizePath(app.bundlePath) == root) {
      names.insert(app.localizedName);
      break;
    }
  }
  // A browser's PDF plug-in process showing documents with this copy of the product.
  for (const platform::RunningApplication& app : running) {
    if ((app.bundleIdentifier == "com.apple.WebKit.PluginProcess" ||
         app.bundleIdentifier == "com.apple.WebKit.Plugin.64") &&
        app.localizedName.compare(0, 16, "CorvanePDFViewer") == 0) {
      std::string browserPath;
      if (ReadPluginBrowserPath(browserPath) && browserPath == root) {
        names.insert(app.localizedName);
        break;
      }
    }
  }
  // Pellum Pro's PDF-creation companion.
  if (productId == "com.corvane.Pellum.Pro") {
    for (const platform::RunningApplication& app : running) {
      if (app.bundleIdentifier == "com.corvane.brazier") names.insert(app.localizedName);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

bool waitForHarboResult(const std::string& bundleId, const HarboWait& wait) {
  for (int round = 0; round < wait.rounds; ++round) {
    std::this_thread::sleep_for(wait.round);
    if (!isHarboUpdaterRunning()) break;
  }
  feyda::Logger log = feyda::KestrunLogger();
  if (CheckInstallMarker(InstallMarkerPath(bundleId), log) != ExchangeFile::Present) return false;
  DeleteExchangeFile(VersionFilePath(bundleId), log);
  DeleteExchangeFile(InstallMarkerPath(bundleId), log);
  return true;
}

}  // namespace Harbo
