// The Kestrunner's Pellum/Lectra operations: loading the agent's helper library, the check for
// updates across the agent's helper and the enabled products, and the installs.

#include <cstdio>
#include <string>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/trusted_path.h"
#include "harbo/harbo_update.h"
#include "harbo/registered_products.h"
#include "platform/bundle_info.h"
#include "updater/kestrunner.h"
#include "updater/run_output.h"

bool Kestrunner::initPellumUpdateHelper() {
  const updater::OperationTrace trace(*this, "initPellumUpdateHelper");
  Info("%s", updater::kStarLine);
  Info("Initializing PellumUpdateHelper...");
  const std::string path = Harbo::HelperLibraryPath();
  feyda::TrustRefusal refusal;
  if (path.empty() || !feyda::PathExists(path)) {
    runRecord.setPath("PellumLectra", "unavailable",
                      "the PellumUpdateHelper library is not at (" + path + ")");
    Error("", "PellumUpdateHelper library not found at (%s)", path.c_str());
    return false;
  }
  // The library runs inside this root process: one that a user could have replaced counts as
  // missing.
  if (!feyda::IsRootControlledPath(path, &refusal)) {
    Warn("", "Not loading (%s): %s", path.c_str(), refusal.Describe().c_str());
    runRecord.setPath("PellumLectra", "check-failed",
                      "not loading (" + path + "): " + refusal.Describe());
    Error("", "PellumUpdateHelper library not found at (%s)", path.c_str());
    return false;
  }
  if (!pellumHelperLibrary.Load(path)) {
    runRecord.setPath("PellumLectra", "check-failed",
                      "the PellumUpdateHelper library (" + path + ") could not be loaded");
    Info("Failed to load PellumUpdateHelper library at (%s)", path.c_str());
    return false;
  }
  helperCheckWithProxy = reinterpret_cast<PellumHelperCheckWithProxyFn>(
      pellumHelperLibrary.GetSymbol("CFUViaKSRWithProxySupport"));
  if (helperCheckWithProxy == nullptr) {
    Info(
        "Looks like PellumUpdateHelper library at (%s) is not updated. Checking for older "
        "interface.",
        path.c_str());
    helperCheck = reinterpret_cast<PellumHelperCheckFn>(
        pellumHelperLibrary.GetSymbol("CheckUpdatesForProductViaKSR"));
    if (helperCheck == nullptr) {
      runRecord.setPath("PellumLectra", "check-failed",
                        "the PellumUpdateHelper library (" + path + ") has no check entry point");
      Error("", "Error in initializing interfaces for KSR from PellumUpdateHelper library at (%s)",
            path.c_str());
      return false;
    }
  }
  Info("PellumUpdateHelper library initialized successfully");
  return true;
}

namespace {

// Notes a listed Pellum or Lectra update in the run record: the version after the last "/" of its
// name, and the installed copy's version from the product root the agent registered.
void NotePdfUpdate(Kestrunner& k, const std::string& bundleId, const std::string& name) {
  updater::RunItem& item = k.runRecord.note("PellumLectra", name);
  item.product = bundleId;
  // With "Lectra/12.1" the slash is at 6 and the version is "12.1". A name without a slash, or one
  // that ends in it, gives an empty version.
  const size_t slash = name.rfind('/');
  item.availableVersion = slash == std::string::npos ? "" : name.substr(slash + 1);
  std::string root;
  platform::BundleInfo bundle;
  // Without a registered root or a readable bundle, installedVersion is left as it is and the
  // update is still recorded.
  if (Harbo::ReadRegisteredProductRoot(bundleId, root) && platform::ReadBundleInfo(root, bundle)) {
    item.installedVersion = bundle.version;
  }
}

}  // namespace

bool Kestrunner::doCFUForPellum() {
  Info("%s", updater::kStarLine);
  updater::PrintLine(updater::kStarLine);
  Info("Starting Harbo CheckForUpdate...");
  const updater::OperationTrace trace(*this, "doCFUForPellum");
  pdfUpdates.clear();
  bool ok = true;
  if (pellumEnabled || lectraEnabled) {
    ok = Harbo::checkProductUpdates("CorvaneHarbo", pdfUpdates, proxyUserName, proxyPassword,
                                    helperCheck, helperCheckWithProxy);
    if (ok && pellumEnabled) {
      ok = Harbo::checkProductUpdates("Pellum", pdfUpdates, proxyUserName, proxyPassword,
                                      helperCheck, helperCheckWithProxy);
    }
  }
  if (ok && lectraEnabled) {
    ok = Harbo::checkProductUpdates("Lectra", pdfUpdates, proxyUserName, proxyPassword, helperCheck,
                                    helperCheckWithProxy);
  }
  if (ok) {
    if (!pdfUpdates.empty()) {
      const char* heading = "Following Pellum/Lectra updates are applicable on the system : ";
      Info("%s", heading);
      updater::PrintLine(heading);
      for (const auto& update : pdfUpdates) {
        Info("   (%s)", update.second.c_str());
        updater::PrintLine("\t\t(" + update.second + ")");
        NotePdfUpdate(*this, update.first, update.second);
      }
    } else {
      const char* none = "No new updates are available for Pellum/Lectra";
      Info("%s", none);
      updater::PrintLine(none);
    }
  }
  Info("%s", updater::kStarLine);
  updater::PrintLine(updater::kStarLine);
  return ok;
}

bool Kestrunner::installUpdatesForPellum() {
  const updater::OperationTrace trace(*this, "installUpdatesForPellum");
  Info("%s", updater::kStarLine);
  updater::PrintLine(updater::kStarLine);
  Info("Starting Harbo InstallUpdates...");
  // In identifier order, so the agent's own helper is brought up to date before the products.
  for (const auto& update : pdfUpdates) {
    Harbo::BundleInstallResult result;
    Harbo::installBundleUpdate(update, installedPDFUpdates, failedPDFUpdates, proxyUserName,
                               proxyPassword, helperCheck, helperCheckWithProxy, Harbo::HarboWait(),
                               &result);
    const std::string& name = update.second;
    if (installedPDFUpdates.count(name) != 0) {
      runRecord.setResult("PellumLectra", name, "installed");
    } else if (result.deferred) {
      runRecord.setResult("PellumLectra", name, "deferred-app-running",
                          "the product's application is running; the next run installs it");
    } else if (result.hasCode) {
      runRecord.setResult("PellumLectra", name, "install-failed", result.code);
    } else {
      runRecord.setResult("PellumLectra", name, "install-failed");
    }
  }
  Info("%s", updater::kStarLine);
  updater::PrintLine(updater::kStarLine);
  return true;
}
