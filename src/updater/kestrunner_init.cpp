// Initialization of the update machinery: loading Quellix and its entry points, the alert
// callback, the Vyre catalog address and the TarnPIM wrapper.

#include <string>

#include "config/marlo_config.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/trusted_path.h"
#include "feyda/utils/xml_parser.h"
#include "updater/generated/updater_settings.h"
#include "updater/kestrunner.h"
#include "updater/kestrunner_support.h"
#include "updater/tarn_download_plan.h"

const char kDefaultVyreCatalogUrl[] = KESTRUN_VYRE_CATALOG_URL;

namespace {

constexpr char kQuellixLibrarySuffix[] = "/DIRAdu/Quellix.framework/Quellix";
constexpr char kUpdaterAppSuffix[] = "/DIRAdu/Corvane Application Manager (Updater)";
constexpr char kSetupSuffix[] = "/RURid/Setup.app/Contents/MacOS/Setup";
constexpr char kOverrideFileSuffix[] = "/CVAMUpdater/1.0/CorvaneUpdater.Overrides";

// The answer given to every alert Quellix would show: no alert is ever shown on a managed Mac
// run from a script.
constexpr int kAlertAnswer = 3;

// Looks up `name` in `library` into `slot`; false when it is missing (the slot stays null).
template <typename Fn>
bool Resolve(const feyda::NativeLibrary& library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(library.GetSymbol(name));
  return slot != nullptr;
}

}  // namespace

bool Kestrunner::_loadQuellixFunctionPointers() {
  Debug("Entering _loadQuellixFunctionPointers.");
  const feyda::NativeLibrary& lib = quellixLibrary;
  // In the library's order; the first missing one stops the walk and those before it stay set.
  bool ok = true;
#define KESTRUN_RESOLVE(name) ok = ok && Resolve(lib, #name, name);
  QLX_ENTRY_POINTS(KESTRUN_RESOLVE)
#undef KESTRUN_RESOLVE
  if (!ok) Error("", "Failed to initialize the Quellix function pointers.");
  Debug("Exiting _loadQuellixFunctionPointers.");
  return ok;
}

int Kestrunner::showUIAlertCallback(const char* displayLanguage, int uiType, void* reserved,
                                    int* outAnswer) {
  feyda::Logger log = feyda::KestrunLogger();
  log.Debug("Entering showUIAlertCallback.");
  log.Debug("showUIAlertCallback inDisplayLang(%s) inUIType(%d).",
            displayLanguage != nullptr ? displayLanguage : "", uiType);
  if (outAnswer != nullptr) *outAnswer = kAlertAnswer;
  log.Debug("Exiting showUIAlertCallback.");
  return 0;
}

bool Kestrunner::initialize() {
  Info("%s", updater::kStarLine);
  Debug("Entering initialize.");
  Info("Initializing Quellix Library...");

  std::string corvaneFolder;
  std::string desktopCommon;
  if (!feyda::GetFolderPath(feyda::CorvaneFolder, corvaneFolder) ||
      !feyda::GetFolderPath(feyda::DesktopCommonFolder, desktopCommon)) {
    Error("", "Failed to get Corvane common folder path. System error.");
    Debug("Exiting initialize.");
    return false;
  }

  bool stageOk = true;
  quellixPresent = true;
  const std::string libraryPath = desktopCommon + kQuellixLibrarySuffix;
  bool isFolder = false;
  feyda::TrustRefusal refusal;
  // The library runs inside this root process: one that a user could have replaced is not
  // loaded, and the line before the missing library's says which entry failed which rule.
  const bool there = feyda::PathExistsIsFolder(libraryPath, isFolder) && !isFolder;
  if (there && !feyda::IsRootControlledPath(libraryPath, &refusal)) {
    Warn("", "Not loading (%s): %s", libraryPath.c_str(), refusal.Describe().c_str());
  }
  if (!there || !refusal.rule.empty()) {
    quellixPresent = false;
    Warn("", "Failed to find the Quellix library at (%s) path", libraryPath.c_str());
    // A library refused by the trust rule is not "unavailable": someone may be trying to make
    // root load her code.
    for (const char* path : {"Quellix", "SelfUpdate"}) {
      if (!there) {
        runRecord.setPath(path, "unavailable",
                          "the Quellix library is not at (" + libraryPath + ")");
      } else {
        runRecord.setPath(path, "check-failed",
                          "not loading (" + libraryPath + "): " + refusal.Describe());
      }
    }
  } else if (!quellixLibrary.Load(libraryPath) || !_loadQuellixFunctionPointers()) {
    Error("", "Failed to load the Quellix library (%s).", libraryPath.c_str());
    noteQuellixCheckFailed("the Quellix library (" + libraryPath + ") could not be loaded");
    stageOk = false;
  } else {
    std::string backupPath;
    if (!suppressPreference(backupPath)) {
      Warn("", "Failed to handle the Quellix suppression in Preference file.");
    }
    const std::string updaterAppPath = desktopCommon + kUpdaterAppSuffix;
    const std::string setupPath = desktopCommon + kSetupSuffix;
    Debug("DE path : (%s) ", setupPath.c_str());

    int error = -1;
    const bool initialized =
        QLXInitialize != nullptr &&
        QLXInitialize(&error, updaterAppPath.c_str(), setupPath.c_str(), 0, 0, "", 1, "") != 0 &&
        error == 0;
    if (!initialized) {
      handleQLXErrorCodeLogging(error);
      Error("", "Failed to initialize the Quellix library.");
      noteQuellixCheckFailed("the Quellix library could not be initialized (error " +
                             std::to_string(error) + ")");
      stageOk = false;
    } else if (RegisterAlertUI == nullptr || RegisterAlertUI(&showUIAlertCallback) == 0 ||
               !readInstalledChannels()) {
      Error("", "Failed to Register UIAlertCallback/Finding Installed Channels for Quellix.");
      noteQuellixCheckFailed("the installed channels could not be read");
      stageOk = false;
    } else {
      Info("Quellix library initialized successfully.");
    }
    // The administrator's suppression is put back whatever QLXInitialize did.
    if (!backupPath.empty() && !restorePreference(backupPath)) {
      Warn("", "Failed to restore the Quellix Preference file.");
    }
  }
  if (!stageOk) {
    Debug("Exiting initialize.");
    return false;
  }

  {
    MarloConfig marlo(MarloConfigLogger());
    vyreUrl = marlo.getRedirectedUrl(kDefaultVyreCatalogUrl);
    // The configuration's own logger writes nowhere in a run: a site whose mirror is ignored
    // (a build with another key, a file changed after signing) learns it here.
    if (marlo.outcome == MarloConfig::Outcome::kRejected && marloRejectionReason.empty()) {
      Warn("", "The Marlo configuration (%s) is not applied: %s.",
           marlo.configPath().value_or("").c_str(), marlo.rejectionReason.c_str());
    }
    marloOutcome = marlo.outcome;
    marloRejectionReason = marlo.rejectionReason;
  }
  Debug("Redirected Vyre URL: (%s) ", vyreUrl.c_str());

  const std::string overridePath = corvaneFolder + kOverrideFileSuffix;
  if (!feyda::PathExistsIsFolder(overridePath, isFolder) || isFolder) {
    Info("Vyre override file does not exist ... (%s)", overridePath.c_str());
  } else {
    vyreOverrideFound = true;
    feyda::XMLParser overrides;
    std::string derived;
    if (!overrides.initWithXMLPath(overridePath) ||
        !updater::VyreUrlFromOverrides(overrides, derived)) {
      Warn("", "Failed to find the Vyre override details ...(%s)", overridePath.c_str());
    } else {
      vyreUrl = derived;
      Info("The Vyre override url derived from redirection file is ...(%s)", vyreUrl.c_str());
    }
  }

  tarnPresent = tarnPIM.initialize();
  if (!tarnPresent && tarnPIM.loadFailure().missing) {
    // As a Mac without Quellix: the other paths go on, and the Tarn path says it is not here.
    Warn("", "%s: the Tarn products are not checked.", tarnPIM.loadFailure().reason.c_str());
    runRecord.setPath("Tarn", "unavailable", tarnPIM.loadFailure().reason);
  } else if (!tarnPresent) {
    Error("", "Failed to initialize the TarnPIM module.");
    runRecord.setPath("Tarn", "check-failed", tarnPIM.loadFailure().reason);
    Debug("Exiting initialize.");
    return false;
  }
  tarnPIM.setProxyCredentials(proxyUserName, proxyPassword);
  tarnPIM.setClientId(kKestrunClientId);
  Debug("Exiting initialize.");
  return true;
}
