// The command-line filters of the run, the channels installed on the machine, the proxy
// credentials handed to Quellix, and the Quellix check for updates.

#include "feyda/utils/no_progress_limit.h"
#include "harbo/harbo_update.h"
#include "updater/kestrunner.h"
#include "updater/quellix_documents.h"
#include "updater/quellix_operation.h"
#include "updater/run_output.h"
#include "updater/update_filters.h"

bool Kestrunner::populatePDFProductFilters(const std::string& channelList, std::string& productList,
                                           const std::string& listSeparator,
                                           const std::string& versionSeparator) {
  const updater::OperationTrace trace(*this, "populatePDFProductFilters");
  const bool listsGiven = !channelList.empty() || !productList.empty();
  Harbo::installedVersionProblem.clear();
  updater::PdfProductSwitches switches;
  switches.pellumEnabled = pellumEnabled;
  switches.lectraEnabled = lectraEnabled;
  switches.pellumVersion = &Harbo::pellumVersion;
  switches.lectraVersion = &Harbo::lectraVersion;
  const updater::ProductListScan scan = updater::PopulatePdfProductFilters(
      channelList, productList, listSeparator, versionSeparator, switches,
      [](updater::PdfProduct product) {
        return Harbo::detectInstalledMajorVersion(product == updater::PdfProduct::Pellum);
      });
  pellumEnabled = switches.pellumEnabled;
  lectraEnabled = switches.lectraEnabled;
  if (!pellumEnabled && !lectraEnabled) {
    // Off by the command line, or because neither product is installed, or because the system
    // could not be asked: three different things for the administrator.
    if (!Harbo::installedVersionProblem.empty()) {
      Error("", "The installed Pellum/Lectra version cannot be told: %s.",
            Harbo::installedVersionProblem.c_str());
      runRecord.setPath("PellumLectra", "check-failed", Harbo::installedVersionProblem);
    } else if (!listsGiven) {
      runRecord.setPath("PellumLectra", "unavailable", "neither Pellum nor Lectra is installed");
    } else {
      runRecord.setPath("PellumLectra", "filtered-out");
    }
  }
  if (scan.ignoredEntries > 0) {
    Warn("", "Ignoring (%d) entries without a product code in the product list.",
         scan.ignoredEntries);
  }
  return scan.pdfEntryFound;
}

bool Kestrunner::populateChannelFilterSet(const std::string& channelList,
                                          const std::string& separator) {
  const updater::OperationTrace trace(*this, "populateChannelFilterSet");
  updater::PopulateChannelFilterSet(channelList, separator, channelFilter);
  return true;
}

bool Kestrunner::populateProductVersionFilter(const std::string& productList,
                                              const std::string& listSeparator,
                                              const std::string& versionSeparator) {
  const updater::OperationTrace trace(*this, "populateProductVersionFilter");
  updater::PopulateProductVersionFilter(productList, listSeparator, versionSeparator,
                                        productVersionFilter);
  return true;
}

bool Kestrunner::isExcludedByCommandLine(const std::string& channelId,
                                         const std::set<std::string>& recommendedChannels) {
  const updater::OperationTrace trace(*this, "isExcludedByCommandLine");
  const bool excluded = updater::IsChannelExcluded(
      quellixChannelsEnabled, channelFilter, installedChannels, channelId, recommendedChannels);
  return excluded;
}

bool Kestrunner::readInstalledChannels() {
  const updater::OperationTrace trace(*this, "readInstalledChannels");
  int error = -1;
  const char* xml = nullptr;
  if (QLXGetInstalledChannels == nullptr || QLXGetInstalledChannels(&error, &xml) == 0 ||
      error != 0 || xml == nullptr) {
    Error("", "Failure in getting Installed Channels list from quellix. ErrorCode(%d)", error);
    return false;
  }
  const bool ok =
      updater::WalkInstalledChannels(xml, *this, installedChannels, &installedChannelVersions);
  return ok;
}

bool Kestrunner::setProxyInfo() {
  const updater::OperationTrace trace(*this, "setProxyInfo");
  const bool ok = QLXSetProxyInfo != nullptr &&
                  QLXSetProxyInfo(proxyUserName.c_str(), proxyPassword.c_str(), 0) != 0;
  if (!ok) Error("", "Failed to set the Quellix Proxy username & password.");
  return ok;
}

bool Kestrunner::doCFU() {
  const updater::OperationTrace trace(*this, "doCFU");
  Info("%s", updater::kStarLine);
  Info("Starting Quellix CheckForUpdate...");
  if (!quellixPresent) {
    Warn("", "Skipping CFU as Quellix not found ...");
    return true;
  }
  updater::QuellixOperationCalls calls;
  calls.start = [this](int& error) {
    return QLXCheckForUpdates != nullptr && QLXCheckForUpdates(&error) != 0 && error == 0;
  };
  calls.getProgress = QLXGetprogress;
  calls.userAction = QLXUserAction;
  if (!proxyUserName.empty()) calls.setProxy = [this] { return setProxyInfo(); };
  const updater::QuellixRunResult run =
      updater::RunQuellixOperation(*this, updater::kQuellixCheck, calls);
  const updater::QuellixProgress& last = run.last;
  switch (run.end) {
    case updater::QuellixRunEnd::kNotStarted:
      handleQLXErrorCodeLogging(run.startError);
      Error("", "Quellix checkForUpdates failed (%d).", run.startError);
      noteQuellixCheckFailed("the Quellix check could not start (error " +
                             std::to_string(run.startError) + ")");
      break;
    case updater::QuellixRunEnd::kProgressLost:
      noteQuellixCheckFailed("the Quellix check's progress could not be had");
      break;
    case updater::QuellixRunEnd::kStalled:
      noteQuellixCheckFailed("the Quellix check showed no progress for " +
                             std::to_string(feyda::kNoProgressLimitSeconds) + " seconds");
      break;
    case updater::QuellixRunEnd::kProxyNotSet:
      noteQuellixCheckFailed("the proxy credentials could not be handed to Quellix");
      break;
    case updater::QuellixRunEnd::kProxyRefused:
      updater::PrintLine("");
      updater::PrintLine("Proxy credentials are required or incorrect credentials provided.");
      noteQuellixCheckFailed("the proxy requires credentials, or refused the ones given");
      break;
    case updater::QuellixRunEnd::kEnded:
      if (last.status == QLXStatusCheckDone) {
        Info("CheckForUpdates completed successfully.");
        runRecord.setPath("Quellix", "checked");
        runRecord.setPath("SelfUpdate", "checked");
        return true;
      }
      Error("", "Quellix failed for CFU errorCode(%d) curRefId(%s) errorCodeString(%s)", last.error,
            last.currentId.c_str(), last.errorText.c_str());
      noteQuellixCheckFailed("the Quellix check failed (error " + std::to_string(last.error) +
                             (last.errorText.empty() ? "" : ": " + last.errorText) + ")");
      break;
  }
  return false;
}

void Kestrunner::noteQuellixCheckFailed(const std::string& reason) {
  runRecord.setPath("Quellix", "check-failed", reason);
  runRecord.setPath("SelfUpdate", "check-failed", reason);
}

void Kestrunner::disableQuellixChannels() {
  const updater::OperationTrace trace(*this, "disableQuellixChannels");
  quellixChannelsEnabled = false;
}

void Kestrunner::disableTarnProducts() {
  const updater::OperationTrace trace(*this, "disableTarnProducts");
  // downloadUpdates hands this flag to ProductRuleApplies when it decides whether to filter the
  // Tarn updates.
  tarnProductsEnabled = false;
}
