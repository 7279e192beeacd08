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
#include "updater/run_output.h"
#include "updater/tarn_download_plan.h"

// Starting value for vyreUrl: initialize first passes it through the Marlo redirection, and a
// complete override file then replaces the result.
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
  // Fn is deduced from the member passed as the slot, so the cast trusts that member's declared
  // signature. Nothing here can check it against the library's real one.
  slot = reinterpret_cast<Fn>(library.GetSymbol(name));
  return slot != nullptr;
}

}  // namespace

bool Kestrunner::_loadQuellixFunctionPointers() {
  const updater::OperationTrace trace(*this, "_loadQuellixFunctionPointers");
  const feyda::NativeLibrary& lib = quellixLibrary;
  // In the library's order; the first missing one stops the walk and those before it stay set.
  bool ok = true;
#define KESTRUN_RESOLVE(name) ok = ok && Resolve(lib, #name, name);
  QLX_ENTRY_POINTS(KESTRUN_RESOLVE)
#undef KESTRUN_RESOLVE
  if (!ok) Error("", "Failed to initialize the Quellix function pointers.");
  return ok;
}

int Kestrunner::showUIAlertCallback(const char* displayLanguage, int uiType, void* reserved,
                                    int* outAnswer) {
  feyda::Logger log = feyda::KestrunLogger();
  const updater::OperationTrace trace(log, "showUIAlertCallback");
  log.Debug("showUIAlertCallback inDisplayLang(%s) inUIType(%d).",
            displayLanguage != nullptr ? displayLanguage : "", uiType);
  if (outAnswer != nullptr) *outAnswer = kAlertAnswer;
  return 0;
}

namespace {

// Loads Quellix from the maker's folder `desktopCommon` when root may trust it, lifts the
// administrator's suppression for the time of QLXInitialize and reads the installed channels.
// A library that is missing or refused leaves `quellixPresent` false and is no failure; false
// when a library that is there could not be loaded or initialized.
bool LoadQuellix(Kestrunner& k, const std::string& desktopCommon) {
  bool stageOk = true;
  k.quellixPresent = true;
  const std::string libraryPath = desktopCommon + kQuellixLibrarySuffix;
  bool isFolder = false;
  feyda::TrustRefusal refusal;
  // The library runs inside this root process: one that a user could have replaced is not
  // loaded, and the line before the missing library's says which entry failed which rule.
  const bool there = feyda::PathExistsIsFolder(libraryPath, isFolder) && !isFolder;
  if (there && !feyda::IsRootControlledPath(libraryPath, &refusal)) {
    k.Warn("", "Not loading (%s): %s", libraryPath.c_str(), refusal.Describe().c_str());
  }
  if (!there || !refusal.rule.empty()) {
    k.quellixPresent = false;
    k.Warn("", "Failed to find the Quellix library at (%s) path", libraryPath.c_str());
    // A library refused by the trust rule is not "unavailable": someone may be trying to make
    // root load her code.
    for (const char* path : {"Quellix", "SelfUpdate"}) {
      if (!there) {
        k.runRecord.setPath(path, "unavailable",
                            "the Quellix library is not at (" + libraryPath + ")");
      } else {
        k.runRecord.setPath(path, "check-failed",
                            "not loading (" + libraryPath + "): " + refusal.Describe());
      }
    }
  } else if (!k.quellixLibrary.Load(libraryPath) || !k._loadQuellixFunctionPointers()) {
    k.Error("", "Failed to load the Quellix library (%s).", libraryPath.c_str());
    k.noteQuellixCheckFailed("the Quellix library (" + libraryPath + ") could not be loaded");
    stageOk = false;
  } else {
    std::string backupPath;
    if (!k.suppressPreference(backupPath)) {
      k.Warn("", "Failed to handle the Quellix suppression in Preference file.");
    }
    const std::string updaterAppPath = desktopCommon + kUpdaterAppSuffix;
    const std::string setupPath = desktopCommon + kSetupSuffix;
    k.Debug("DE path : (%s) ", setupPath.c_str());

    int error = -1;
    const bool initialized =
        k.QLXInitialize != nullptr &&
        k.QLXInitialize(&error, updaterAppPath.c_str(), setupPath.c_str(), 0, 0, "", 1, "") != 0 &&
        error == 0;
    if (!initialized) {
      k.handleQLXErrorCodeLogging(error);
      k.Error("", "Failed to initialize the Quellix library.");
      k.noteQuellixCheckFailed("the Quellix library could not be initialized (error " +
                               std::to_string(error) + ")");
      stageOk = false;
    } else if (k.RegisterAlertUI == nullptr ||
               k.RegisterAlertUI(&Kestrunner::showUIAlertCallback) == 0 ||
               !k.readInstalledChannels()) {
      k.Error("", "Failed to Register UIAlertCallback/Finding Installed Channels for Quellix.");
      k.noteQuellixCheckFailed("the installed channels could not be read");
      stageOk = false;
    } else {
      k.Info("Quellix library initialized successfully.");
    }
    // The administrator's suppression is put back whatever k.QLXInitialize did.
    if (!backupPath.empty() && !k.restorePreference(backupPath)) {
      k.Warn("", "Failed to restore the Quellix Preference file.");
    }
  }
  return stageOk;
}

// The Vyre catalog address: the built-in one through the Marlo redirections, or the one the
// updater's override file in `corvaneFolder` gives.
void ResolveVyreUrl(Kestrunner& k, const std::string& corvaneFolder) {
  bool isFolder = false;
  {
    MarloConfig marlo(MarloConfigLogger());
    k.vyreUrl = marlo.getRedirectedUrl(kDefaultVyreCatalogUrl);
    // The configuration's own logger writes nowhere in a run: a site whose mirror is ignored
    // (a build with another key, a file changed after signing) learns it here.
    if (marlo.outcome == MarloConfig::Outcome::kRejected && k.marloRejectionReason.empty()) {
      k.Warn("", "The Marlo configuration (%s) is not applied: %s.",
             marlo.configPath().value_or("").c_str(), marlo.rejectionReason.c_str());
    }
    k.marloOutcome = marlo.outcome;
    k.marloRejectionReason = marlo.rejectionReason;
  }
  k.Debug("Redirected Vyre URL: (%s) ", k.vyreUrl.c_str());

  const std::string overridePath = corvaneFolder + kOverrideFileSuffix;
  if (!feyda::PathExistsIsFolder(overridePath, isFolder) || isFolder) {
    k.Info("Vyre override file does not exist ... (%s)", overridePath.c_str());
  } else {
    k.vyreOverrideFound = true;
    feyda::XMLParser overrides;
    std::string derived;
    if (!overrides.initWithXMLPath(overridePath) ||
        !updater::VyreUrlFromOverrides(overrides, derived)) {
      k.Warn("", "Failed to find the Vyre override details ...(%s)", overridePath.c_str());
    } else {
      k.vyreUrl = derived;
      k.Info("The Vyre override url derived from redirection file is ...(%s)", k.vyreUrl.c_str());
    }
  }
}

// Loads TarnPIM; a missing one makes the Tarn path unavailable and is no failure. False when a
// TarnPIM that is there cannot be used.
bool InitializeTarnPIM(Kestrunner& k) {
  k.tarnPresent = k.tarnPIM.initialize();
  if (!k.tarnPresent && k.tarnPIM.loadFailure().missing) {
    // As a Mac without Quellix: the other paths go on, and the Tarn path says it is not here.
    k.Warn("", "%s: the Tarn products are not checked.", k.tarnPIM.loadFailure().reason.c_str());
    k.runRecord.setPath("Tarn", "unavailable", k.tarnPIM.loadFailure().reason);
  } else if (!k.tarnPresent) {
    k.Error("", "Failed to initialize the TarnPIM module.");
    k.runRecord.setPath("Tarn", "check-failed", k.tarnPIM.loadFailure().reason);
    return false;
  }
  k.tarnPIM.setProxyCredentials(k.proxyUserName, k.proxyPassword);
  k.tarnPIM.setClientId(kKestrunClientId);
  return true;
}

}  // namespace

bool Kestrunner::initialize() {
  Info("%s", updater::kStarLine);
  const updater::OperationTrace trace(*this, "initialize");
  Info("Initializing Quellix Library...");

  std::string corvaneFolder;
  std::string desktopCommon;
  if (!feyda::GetFolderPath(feyda::CorvaneFolder, corvaneFolder) ||
      !feyda::GetFolderPath(feyda::DesktopCommonFolder, desktopCommon)) {
    Error("", "Failed to get Corvane common folder path. System error.");
    return false;
  }
  bool ok = LoadQuellix(*this, desktopCommon);
  if (ok) {
    ResolveVyreUrl(*this, corvaneFolder);
    ok = InitializeTarnPIM(*this);
  }
  return ok;
}
