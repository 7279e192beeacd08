#include "harbo/harbo_update.h"

#include <cstdio>

#include "feyda/log_core/logger.h"
#include "feyda/utils/string_utils.h"
#include "harbo/exchange_files.h"

namespace Harbo {

std::string pellumVersion = "15.0";
std::string lectraVersion = "15.0";
std::string installedVersionProblem;

// Must keep at least one entry, because checkProductUpdates takes the front one without looking at
// the size.
std::vector<std::string> harboHelperBundleIds = {"com.corvane.HarboVXHelper"};
// The order matters: checkProductUpdates rewrites the year in the entries at index 1 and 3, so the
// yearly identifiers must stay in those places, here and in the Lectra list.
std::vector<std::string> pellumBundleIds = {"com.corvane.pellum.vx", "com.corvane.pellum.2015",
                                            "com.corvane.pellum.servicesupdater.vx",
                                            "com.corvane.pellum.servicesupdater.2015"};
std::vector<std::string> lectraBundleIds = {"com.corvane.lectra.vx", "com.corvane.lectra.2015",
                                            "com.corvane.lectra.servicesupdater.vx",
                                            "com.corvane.lectra.servicesupdater.2015"};

namespace {

// Codes of the helper's "list" answer.
constexpr int kNoUpdates = 0;
constexpr int kNoUpdatesFound = 111;
constexpr int kUpdatesFound = 110;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The length test keeps the subtraction from wrapping below zero, which would make substr throw.
// "com.corvane.pellum.2020" gives "2020".
std::string LastFour(const std::string& text) {
  return text.size() <= 4 ? text : text.substr(text.size() - 4);
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once so that the line shows before a long wait for the agent, even when the output
  // goes to a pipe.
  std::fflush(stdout);
}

// At least one of the two entry points must be non-null, which both callers check first. With only
// the older one, the proxy credentials are not passed on.
int CallHelper(const std::string& bundleId, const char* action, const std::string& proxyUserName,
               const std::string& proxyPassword, CheckUpdatesForProductViaKSRProc helperCheck,
               CFUViaKSRWithProxySupportProc helperCheckWithProxy) {
  if (helperCheckWithProxy != nullptr) {
    return helperCheckWithProxy(bundleId.c_str(), action, proxyUserName.c_str(),
                                proxyPassword.c_str());
  }
  return helperCheck(bundleId.c_str(), action);
}

// The "2015" entries of a list (the second and the fourth) name the product's yearly track; for a
// later major version the year is that version's: "com.corvane.pellum.2015" becomes
// "com.corvane.pellum.2020" for 20.0. The first two characters of the version are the year.
void RewriteYearEntry(std::string& bundleId, const std::string& version) {
  const std::string year = version.substr(0, 2);
  // With the default "15.0" nothing changes. A rewritten identifier no longer contains "15", so
  // repeating the call with the same version does no harm.
  if (feyda::StringToInt(year) > 15) bundleId = feyda::ReplaceAll(bundleId, "15", year);
}

}  // namespace

// Builds the name from the first matching row, or returns an empty text when none matches. With
// version "20.0", "com.corvane.pellum.2020" matches the prefix row and becomes "CorvanePellum" +
// "2020-" + "20.0". The services updater cannot match that row, since its identifier goes on with
// "servicesupdater" where the prefix has "20".
std::string updateDisplayName(const std::string& bundleId) {
  struct Row {
    const char* match;
    bool prefix;  // `match` starts the identifier; otherwise it is the whole identifier
    const char* name;
    bool year;  // the identifier's last four characters follow the name
    const std::string* version;
  };
  const Row rows[] = {
      {"com.corvane.HarboVXHelper", false, "CorvaneHarboVXHelper", false, nullptr},
      {"com.corvane.pellum.vx", false, "CorvanePellumVX-", false, &pellumVersion},
      {"com.corvane.pellum.20", true, "CorvanePellum", true, &pellumVersion},
      {"com.corvane.pellum.servicesupdater.vx", false, "CorvanePellumServicesUpdaterVX-", false,
       &pellumVersion},
      {"com.corvane.pellum.servicesupdater.20", true, "CorvanePellumServicesUpdater", true,
       &pellumVersion},
      {"com.corvane.lectra.vx", false, "CorvaneLectraVX-", false, &lectraVersion},
      {"com.corvane.lectra.20", true, "CorvaneLectra", true, &lectraVersion},
      {"com.corvane.lectra.servicesupdater.vx", false, "CorvaneLectraServicesUpdaterVX-", false,
       &lectraVersion},
      {"com.corvane.lectra.servicesupdater.20", true, "CorvaneLectraServicesUpdater", true,
       &lectraVersion},
  };
  for (const Row& row : rows) {
    if (row.prefix ? !StartsWith(bundleId, row.match) : bundleId != row.match) continue;
    std::string name = row.name;
    if (row.year) name += LastFour(bundleId) + "-";
    if (row.version != nullptr) name += *row.version;
    return name;
  }
  return "";
}

// Stops at the first bundle whose check fails; what earlier bundles added to `updates` stays
// there. An unknown key counts as success with nothing added.
bool checkProductUpdates(const std::string& productKey, PDFUpdateMap& updates,
                         const std::string& proxyUserName, const std::string& proxyPassword,
                         CheckUpdatesForProductViaKSRProc helperCheck,
                         CFUViaKSRWithProxySupportProc helperCheckWithProxy) {
  std::vector<std::string>* list = nullptr;
  const std::string* version = nullptr;
  if (productKey == "CorvaneHarbo") {
    return checkBundleUpdates(harboHelperBundleIds.front(), updates, proxyUserName, proxyPassword,
                              helperCheck, helperCheckWithProxy);
  }
  if (productKey == "Pellum") {
    list = &pellumBundleIds;
    version = &pellumVersion;
  } else if (productKey == "Lectra") {
    list = &lectraBundleIds;
    version = &lectraVersion;
  } else {
    return true;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    // A reference, so the rewritten year stays in the shared list after this call.
    std::string& bundleId = (*list)[i];
    if (i == 1 || i == 3) RewriteYearEntry(bundleId, *version);
    if (!checkBundleUpdates(bundleId, updates, proxyUserName, proxyPassword, helperCheck,
                            helperCheckWithProxy)) {
      return false;
    }
  }
  return true;
}

bool checkBundleUpdates(const std::string& bundleId, PDFUpdateMap& updates,
                        const std::string& proxyUserName, const std::string& proxyPassword,
                        CheckUpdatesForProductViaKSRProc helperCheck,
                        CFUViaKSRWithProxySupportProc helperCheckWithProxy) {
  if (helperCheck == nullptr && helperCheckWithProxy == nullptr) return false;
  feyda::Logger log = feyda::KestrunLogger();
  const std::string versionFile = VersionFilePath(bundleId);
  DeleteExchangeFile(versionFile, log);
  const int code =
      CallHelper(bundleId, "list", proxyUserName, proxyPassword, helperCheck, helperCheckWithProxy);
  switch (code) {
    case kNoUpdates:
    case kNoUpdatesFound:
      log.Info(
          "Harbo CheckForUpdates completed successfully for (%s), but no updates were found "
          "available",
          bundleId.c_str());
      return true;
    case 100:
    case 102:
    case 103:
    case 104:
    case 105:
      log.Error("", "Harbo CheckForUpdates failed for (%s) ErrorCode=(%d).", bundleId.c_str(),
                code);
      return false;
    case kUpdatesFound:
      break;
    default:
      // The check failed (the run's report says so for the path); these codes log nothing.
      return false;
  }
  log.Info("Harbo CheckForUpdates completed successfully for (%s) and updates are found available",
           bundleId.c_str());
  std::string bytes;
  if (ReadVersionFile(versionFile, bytes, log) != ExchangeFile::Present) {
    log.Error("",
              "Updates were found available for (%s), but we could not read the update version "
              "information.",
              bundleId.c_str());
    return false;
  }
  const std::string version = VersionDisplayText(bytes);
  DeleteExchangeFile(versionFile, log);
  if (version.empty()) {
    // The helper said an update exists: an empty version file (a full disk, say) is a failed
    // check, never an up-to-date product.
    log.Error("",
              "Updates were found available for (%s), but the update version information is "
              "empty.",
              bundleId.c_str());
    return false;
  }
  updates.emplace(bundleId, updateDisplayName(bundleId) + "/" + version);
  return true;
}

void installBundleUpdate(const std::pair<const std::string, std::string>& entry,
                         std::set<std::string>& installed, std::map<std::string, bool>& failed,
                         const std::string& proxyUserName, const std::string& proxyPassword,
                         CheckUpdatesForProductViaKSRProc helperCheck,
                         CFUViaKSRWithProxySupportProc helperCheckWithProxy, const HarboWait& wait,
                         BundleInstallResult* outResult) {
  BundleInstallResult ignored;
  BundleInstallResult& result = outResult != nullptr ? *outResult : ignored;
  result = BundleInstallResult();
  const std::string& bundleId = entry.first;
  const std::string& text = entry.second;
  feyda::Logger log = feyda::KestrunLogger();
  const std::vector<std::string> conflicts = findConflictingProcesses(bundleId);
  if (!conflicts.empty()) {
    // The helper has not been called at this point, so the result carries no code; `deferred` sets
    // this case apart from a real failure.
    failed[text] = true;
    result.deferred = true;
    log.Error("",
              "Following conflicting processes are found running. Skipping installation of "
              "updates for (%s).",
              bundleId.c_str());
    PrintLine(
        "Following conflicting processes are found running. Skipping installation of updates "
        "for (" +
        bundleId + ") ...");
    for (const std::string& name : conflicts) {
      log.Info("\t\t(%s)", name.c_str());
      PrintLine("\t\t(" + name + ")");
    }
    return;
  }
  log.Info("*** Installing (%s) ...", text.c_str());
  PrintLine("*** Installing (" + text + ") ...");
  // waitForHarboResult takes a marker as proof of success, so one from an earlier install must go
  // before the helper is called.
  DeleteExchangeFile(InstallMarkerPath(bundleId), log);
  // Stays -1 when there is no entry point to call, which then ends in the failure branch with
  // `hasCode` false.
  int code = -1;
  if (helperCheck != nullptr || helperCheckWithProxy != nullptr) {
    code = CallHelper(bundleId, "install", proxyUserName, proxyPassword, helperCheck,
                      helperCheckWithProxy);
  }
  result.hasCode = code != -1;
  result.code = code;
  if (code != 0 && code != 110) {
    failed[text] = true;
    log.Error("", "*** Failed to install (%s) ...", text.c_str());
    log.Error("", "ErrorCode Received from Harbo Agent = [%d]", code);
    PrintLine("*** Failed to install (" + text + ") ...");
    return;
  }
  // An accepted job is not yet an installed one. The wait ends when the agent stops running or the
  // rounds are used up, and then the marker alone decides. Without it the update is filed as
  // failed although `result.code` still holds 0 or 110.
  if (waitForHarboResult(bundleId, wait)) {
    log.Info("*** Successfully installed (%s) ...", text.c_str());
    PrintLine("*** Successfully installed (" + text + ") ...");
    installed.insert(text);
    return;
  }
  failed[text] = true;
  log.Error("", "*** Failed to install (%s) ...", text.c_str());
  log.Error("",
            "This is either a Timeout issue or a genuine installation failure as Harbo Agent had "
            "returned successfully. Need to check Harbo logs at ~/Library/Logs/Corvane/Pellum "
            "Updater VX.log for this");
  PrintLine("*** Failed to install (" + text + ") ...");
}

}  // namespace Harbo
