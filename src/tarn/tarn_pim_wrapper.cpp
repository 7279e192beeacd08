#include "tarn/tarn_pim_wrapper.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <thread>
#include <type_traits>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/no_progress_limit.h"
#include "feyda/utils/trusted_path.h"
#include "feyda/utils/version_numbers.h"
#include "feyda/utils/xml_parser.h"
#include "inventory/aid_wrapper.h"
#include "tarn/ipc_interface.h"

namespace Tarn {

// The wrapper reads these three fields of the library's record at fixed offsets.
static_assert(offsetof(ProgressInfo, progressType) == 8, "progressType at offset 8");
static_assert(offsetof(ProgressInfo, status) == 12, "status at offset 12");
static_assert(offsetof(ProgressInfo, progress) == 16, "progress at offset 16");

namespace {

// Now on the steady clock, in milliseconds.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Kestrun's own status for a library that is not ready to install.
constexpr int kNotReady = 101;
// An end report is noticed up to this much late, and a bounded wait can overrun its limit by about
// as much.
constexpr int kPollMs = 100;

// The loggers of the callbacks, made once on first use from whichever thread comes first.
feyda::Logger& CallbackLogger() {
  static feyda::Logger logger = feyda::KestrunLogger();
  return logger;
}
feyda::Logger& LibraryLogger() {
  static feyda::Logger logger = feyda::KestrunLogger();
  return logger;
}

// Judges three things alike: the direct answer of the install call, the status of an end report
// and the status Setup returns. A cancel report is stricter: 130 in an END report gives outcome 1,
// while 130 in a CANCELLED report gives outcome 2.
bool InstallAccepted(int status) { return status == 0 || status == 130; }

// Installed facts of the product an update applies to.
std::vector<std::string> InstalledModules(const std::string& sapCode,
                                          const std::string& baseVersion,
                                          const std::string& platform) {
  // Whatever the call leaves in the list is used as it is; an empty list later becomes a Modules
  // element without children.
  std::vector<std::string> modules;
  AIDWrapper::getInstance().getInstalledModules(sapCode, baseVersion, platform, modules);
  return modules;
}

// Adds <name>value</name> under `parent`; false when the parser refuses.
bool Add(feyda::XMLParser& parser, feyda::XMLNode* parent, const char* name,
         const std::string& value) {
  return parser.addChildToNode(name, value, parent);
}

// Nests one Module element with an Id child per installed module under a single Modules element.
// The first refusal stops the work and makes the whole document fail, so a partly filled list is
// never sent.
bool AddModules(feyda::XMLParser& parser, feyda::XMLNode* parent,
                const std::vector<std::string>& modules) {
  feyda::XMLNode* list = nullptr;
  if (!parser.addChildToNode("Modules", "", parent, list)) return false;
  for (const std::string& id : modules) {
    feyda::XMLNode* module = nullptr;
    if (!parser.addChildToNode("Module", "", list, module) || !Add(parser, module, "Id", id))
      return false;
  }
  return true;
}

// Starts a document "<DriverInfo></DriverInfo>" with its two sections.
bool StartDocument(feyda::XMLParser& parser, feyda::XMLNode*& productInfo) {
  // Only ProductInfo is added here. AddRequestInfo adds the second section once the product part
  // is filled, so ProductInfo is added to the root first.
  feyda::XMLNode* root = nullptr;
  return parser.initWithXMLString("<DriverInfo></DriverInfo>") && parser.getRootNode(root) &&
         parser.addChildToNode("ProductInfo", "", root, productInfo);
}

// Asks the parser for the root again, because StartDocument hands out only the ProductInfo node.
bool AddRequestInfo(feyda::XMLParser& parser, feyda::XMLNode*& requestInfo) {
  feyda::XMLNode* root = nullptr;
  return parser.getRootNode(root) && parser.addChildToNode("RequestInfo", "", root, requestInfo);
}

}  // namespace

std::string EsdDirectoryFor(const std::string& downloadRoot, const ProductUpdate& update) {
  std::string build = update.property(Tarn::kBuildVersion);
  if (build.empty()) build = update.property(Tarn::kCodexVersion);
  return downloadRoot + "/" + update.property(Tarn::kSAPCode) + "_" + build + "_" +
         update.property(Tarn::kPlatform);
}

// The limit applies only to the wait in cancelOperation; the wait for a job's own end has none. A
// negative value makes the cancel wait endless too, because waitForOutcome checks the clock only
// for limits of zero or more.
TarnPIMWrapper::TarnPIMWrapper(int cancelWaitMs)
    : feyda::Logger("Kestrun", "", "Zelvik", "Utilities", "Kestrun"), cancelWaitMs_(cancelWaitMs) {
  // Made here, on the caller's thread, so that a library thread never makes them first.
  CallbackLogger();
  LibraryLogger();
}

// The body runs while the members and the Logger base still exist, so unload() can end the session
// and log before the library member goes.
TarnPIMWrapper::~TarnPIMWrapper() { unload(); }

// One state for the process, shared by every wrapper object, since progressCallback receives
// nothing that would lead it to a particular one. Two wrappers therefore cannot run jobs side by
// side without mixing their results.
OperationOutcome& TarnPIMWrapper::operationOutcome() {
  static OperationOutcome outcome;
  return outcome;
}

bool TarnPIMWrapper::initialize() {
  if (library.IsLoaded() && !sessionId.empty()) {
    Warn("", "TarnPIM wrapper is already initialized ...");
    return true;
  }
  std::string folder;
  loadFailure_ = LoadFailure();
  bool ok = feyda::GetFolderPath(feyda::DesktopCommonFolder, folder);
  if (!ok) loadFailure_.reason = "the Corvane Desktop Common folder cannot be found";
  bool isFolder = true;
  // The library is loaded into this root process and TarnSetup is started as root: both count
  // as missing unless only root can change them.
  // A refusal says which entry failed which rule before the missing library's line.
  auto usable = [this, &isFolder](const std::string& path) {
    if (!feyda::PathExistsIsFolder(path, isFolder) || isFolder) {
      loadFailure_.reason = path + " is missing";
      return false;
    }
    feyda::TrustRefusal refusal;
    if (feyda::IsRootControlledPath(path, &refusal)) return true;
    Warn("", "Not loading (%s): %s", path.c_str(), refusal.Describe().c_str());
    loadFailure_.reason = "not loading (" + path + "): " + refusal.Describe();
    return false;
  };
  if (ok) {
    setupPath = folder + "/TarnBox/Setup";
    libraryPath = folder + "/TarnBox/TarnPIM.dylib";
    // Neither file there: TarnPIM is not installed, which is no failure of this Mac.
    loadFailure_.missing = !feyda::PathExists(setupPath) && !feyda::PathExists(libraryPath);
    ok = usable(setupPath) && usable(libraryPath);
  }
  if (ok && !library.Load(libraryPath)) {
    loadFailure_.reason = "the TarnPIM library (" + libraryPath + ") could not be loaded";
    ok = false;
  }
  if (!ok) {
    if (loadFailure_.missing) {
      loadFailure_.reason = "TarnPIM is not on this Mac (" + libraryPath + ")";
      return false;
    }
    Error("", "Failed to initialize TarnPIM wrapper, failed to load TarnPIM library (%s)...",
          libraryPath.c_str());
    return false;
  }
  auto resolve = [this](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.GetSymbol(name));
    return slot != nullptr;
  };
  if (!resolve("tarnpimCreateSession", tarnpimCreateSession) ||
      !resolve("tarnpimDownloadProduct", tarnpimDownloadProduct) ||
      !resolve("tarnpimGetProductInstallStatus", tarnpimGetProductInstallStatus) ||
      !resolve("tarnpimInstallProduct", tarnpimInstallProduct) ||
      !resolve("tarnpimControlProgress", tarnpimControlProgress) ||
      !resolve("tarnpimTerminateSession", tarnpimTerminateSession)) {
    Error("", "Failed to initialize TarnPIM wrapper, could not find required function handles ...");
    loadFailure_.reason = "the TarnPIM library (" + libraryPath + ") lacks an entry point";
    return false;
  }
  Debug("Initialized TarnPIM wrapper successfully");
  return true;
}

// Only stores the values; they are read each time a document is built, including the control
// document of a cancel. A change during a job thus reaches that job's cancel message but not the
// document already sent.
void TarnPIMWrapper::setProxyCredentials(const std::string& userName, const std::string& password) {
  proxyUserName = userName;
  proxyPassword = password;
}

// Goes into download and deployment documents as "x-api-key"; the control document does not carry
// it.
void TarnPIMWrapper::setClientId(const std::string& id) { clientId = id; }

// Returns true whenever the library reports status 0, even if it gave no id. In that case
// sessionId is empty, which is why the jobs test sessionId as well as this result. A failure is
// only logged here and lastStatus is left to the caller.
bool TarnPIMWrapper::createSession() {
  if (tarnpimCreateSession == nullptr) {
    Error("", "Failed to create session failed (%d) ...", kNotReady);
    return false;
  }
  char* out = nullptr;
  int status = tarnpimCreateSession(&out, &TarnPIMWrapper::logCallback, TARNPIM_CLIENT_MODE);
  if (status != 0) {
    Error("", "Failed to create session failed (%d) ...", status);
    return false;
  }
  sessionId = out != nullptr ? out : "";
  return true;
}

// Does nothing without a session, so every way out of a job may call it. The id is dropped even
// when the library refuses, and the refusal is only logged: writing it to lastStatus would replace
// the result of the job that just ended.
void TarnPIMWrapper::terminateSession() {
  if (sessionId.empty() || tarnpimTerminateSession == nullptr) return;
  int status = tarnpimTerminateSession(sessionId.c_str());
  if (status != 0)
    Warn("", "Failed to terminate TarnPIM session, call failed with error (%d) ...", status);
  sessionId.clear();
}

void TarnPIMWrapper::unload() {
  if (!sessionId.empty() && tarnpimTerminateSession != nullptr) {
    int status = tarnpimTerminateSession(sessionId.c_str());
    operationOutcome().lastStatus = status;
    if (status != 0)
      Warn("", "Failed to terminate TarnPIM session, call failed with error (%d) ...", status);
    sessionId.clear();
  }
  tarnpimCreateSession = nullptr;
  tarnpimDownloadProduct = nullptr;
  tarnpimGetProductInstallStatus = nullptr;
  tarnpimInstallProduct = nullptr;
  tarnpimControlProgress = nullptr;
  tarnpimTerminateSession = nullptr;
  // Nothing to unload when it was never loaded (a Mac without TarnPIM).
  if (library.IsLoaded() && !library.Unload()) Error("", "Failed to unload TarnPIM library ...");
}

void TarnPIMWrapper::progressCallback(const ProgressInfo* info) {
  if (info == nullptr) return;
  operationOutcome().lastReportMs = SteadyMs();
  CallbackLogger().Debug("Progress Info status(%d) progressType(%d) progress(%f)", info->status,
                         info->progressType, static_cast<double>(info->progress));
  OperationOutcome& state = operationOutcome();
  switch (info->progressType) {
    case TARNPIM_PROGRESS_PERCENT:
    case TARNPIM_PROGRESS_INFO:
      return;
    case TARNPIM_PROGRESS_END:
      state.lastStatus = info->status;
      state.outcome = InstallAccepted(info->status) ? 1 : 2;
      return;
    case TARNPIM_PROGRESS_CANCELLED:
      state.lastStatus = info->status;
      state.outcome = info->status == 0 ? 1 : 2;
      return;
    default:
      state.lastStatus = info->status;
      state.outcome = 2;
  }
}

// Passes the library's printf-style message on to the logger, with tagB ahead of tagA. A message
// without a format is dropped, and the library gets 0 back in either case.
int TarnPIMWrapper::logCallback(int level, const char* tagA, const void*, const void*,
                                const char* tagB, const char* format, ...) {
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  LibraryLogger().LogV(level, tagB, tagA, format, args);
  va_end(args);
  return 0;
}

bool TarnPIMWrapper::waitForOutcome(int limitMs) {
  const auto start = std::chrono::steady_clock::now();
  OperationOutcome& state = operationOutcome();
  while (state.outcome == 0) {
    if (limitMs >= 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs))
      return false;
    if (limitMs < 0 &&
        SteadyMs() - state.lastReportMs.load() > int64_t{feyda::kNoProgressLimitSeconds} * 1000) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

void TarnPIMWrapper::waitForJob(const char* what) {
  OperationOutcome& state = operationOutcome();
  if (waitForOutcome(-1)) return;
  Error("", "The TarnPIM %s showed no progress for (%d) seconds; it is given up.", what,
        feyda::kNoProgressLimitSeconds);
  state.outcome = 2;
}

// --- Documents

bool TarnPIMWrapper::buildDownloadDocument(
    const std::string& sapCode, const std::string& baseVersion, const std::string& codexVersion,
    const std::string& buildVersion, const std::string& esdDirectory,
    const std::string& installLanguage, const std::string& platform, const std::string& buildGuid,
    std::string& out) const {
  // The chain adds elements in document order and stops at the first refusal, and `out` is filled
  // only when all were added. baseVersion is no element of its own; it only selects the installed
  // product whose modules are listed.
  feyda::XMLParser parser;
  feyda::XMLNode* product = nullptr;
  feyda::XMLNode* request = nullptr;
  bool ok =
      StartDocument(parser, product) && Add(parser, product, "SapCode", sapCode) &&
      Add(parser, product, "CodexVersion", codexVersion) &&
      Add(parser, product, "BuildVersion", buildVersion) &&
      Add(parser, product, "BuildGuid", buildGuid) && Add(parser, product, "Platform", platform) &&
      Add(parser, product, "EsdDirectory", esdDirectory) &&
      AddModules(parser, product, InstalledModules(sapCode, baseVersion, platform)) &&
      AddRequestInfo(parser, request) && Add(parser, request, "ProxyUserName", proxyUserName) &&
      Add(parser, request, "ProxyPassword", proxyPassword) &&
      Add(parser, request, "x-api-key", clientId) &&
      Add(parser, request, "InstallType", "baseline") &&
      Add(parser, request, "InstallLanguage", installLanguage) &&
      Add(parser, request, "IsEnterpriseDeployment", "true");
  return ok && parser.getXMLString(out);
}

bool TarnPIMWrapper::buildDeploymentDocument(
    const std::string& sapCode, const std::string& baseVersion, const std::string& codexVersion,
    const std::string& buildVersion, const std::string& platform, const std::string& esdDirectory,
    const std::string& installLanguage, bool skipConflictingProcessChecks,
    const std::string& installDir, std::string& out) const {
  // Differs from the download document in having an empty Dependencies element, the
  // conflicting-process choice and no BuildGuid. InstallDir is left out altogether when no
  // directory is given, rather than sent empty.
  feyda::XMLParser parser;
  feyda::XMLNode* product = nullptr;
  feyda::XMLNode* request = nullptr;
  bool ok = StartDocument(parser, product) && Add(parser, product, "SapCode", sapCode) &&
            Add(parser, product, "CodexVersion", codexVersion) &&
            Add(parser, product, "BuildVersion", buildVersion) &&
            Add(parser, product, "Platform", platform) &&
            Add(parser, product, "EsdDirectory", esdDirectory) &&
            Add(parser, product, "Dependencies", "") &&
            AddModules(parser, product, InstalledModules(sapCode, baseVersion, platform)) &&
            AddRequestInfo(parser, request) &&
            Add(parser, request, "ProxyUserName", proxyUserName) &&
            Add(parser, request, "ProxyPassword", proxyPassword) &&
            Add(parser, request, "x-api-key", clientId) &&
            Add(parser, request, "skipConflictingProcessChecks",
                skipConflictingProcessChecks ? "true" : "false") &&
            Add(parser, request, "InstallType", "baseline") &&
            Add(parser, request, "InstallLanguage", installLanguage) &&
            Add(parser, request, "IsEnterpriseDeployment", "true") &&
            (installDir.empty() || Add(parser, request, "InstallDir", installDir));
  return ok && parser.getXMLString(out);
}

bool TarnPIMWrapper::buildDriverDeploymentDocument(const std::string& downloadRoot,
                                                   const ProductUpdate& driverProduct,
                                                   const std::vector<ProductUpdate*>& dependencies,
                                                   const std::string& installLanguage,
                                                   bool skipConflictingProcessChecks,
                                                   std::string& out) const {
  feyda::XMLParser parser;
  feyda::XMLNode* product = nullptr;
  feyda::XMLNode* list = nullptr;
  feyda::XMLNode* request = nullptr;
  const std::string sapCode = driverProduct.property(Tarn::kSAPCode);
  const std::string platform = driverProduct.property(Tarn::kPlatform);
  bool ok = StartDocument(parser, product) && Add(parser, product, "SapCode", sapCode) &&
            Add(parser, product, "CodexVersion", driverProduct.property(Tarn::kCodexVersion)) &&
            Add(parser, product, "BuildVersion", driverProduct.property(Tarn::kBuildVersion)) &&
            Add(parser, product, "Platform", platform) &&
            (!driverProduct.toBeInstalled ||
             Add(parser, product, "EsdDirectory", EsdDirectoryFor(downloadRoot, driverProduct))) &&
            parser.addChildToNode("Dependencies", "", product, list);
  for (const ProductUpdate* dependency : dependencies) {
    if (!ok) break;
    if (dependency == nullptr) continue;
    std::string codex = dependency->property(Tarn::kCodexVersion);
    std::string build = dependency->property(Tarn::kBuildVersion);
    if (dependency->excluded) {
      // An excluded dependency stays at what is installed.
      const AIDWrapper& installed = AIDWrapper::getInstance();
      const std::string depSap = dependency->property(Tarn::kSAPCode);
      const std::string depBase = dependency->property(Tarn::kBaseVersion);
      const std::string depPlatform = dependency->property(Tarn::kPlatform);
      std::string value;
      if (installed.getInstalledProperty(depSap, depBase, depPlatform, "CodexVersion", value) &&
          !value.empty())
        codex = value;
      value.clear();
      if (installed.getInstalledProperty(depSap, depBase, depPlatform, "BuildVersion", value) &&
          !value.empty())
        build = value;
    }
    feyda::XMLNode* node = nullptr;
    ok = parser.addChildToNode("Dependency", "", list, node) &&
         Add(parser, node, "SapCode", dependency->property(Tarn::kSAPCode)) &&
         Add(parser, node, "Platform", dependency->property(Tarn::kPlatform)) &&
         Add(parser, node, "CodexVersion", codex) && Add(parser, node, "BuildVersion", build) &&
         (!dependency->toBeInstalled ||
          Add(parser, node, "EsdDirectory", EsdDirectoryFor(downloadRoot, *dependency)));
  }
  ok =
      ok &&
      AddModules(parser, product,
                 InstalledModules(sapCode, driverProduct.property(Tarn::kBaseVersion), platform)) &&
      AddRequestInfo(parser, request) &&
      Add(parser, request, "skipConflictingProcessChecks",
          skipConflictingProcessChecks ? "true" : "false") &&
      Add(parser, request, "ProxyUserName", proxyUserName) &&
      Add(parser, request, "ProxyPassword", proxyPassword) &&
      Add(parser, request, "x-api-key", clientId) &&
      Add(parser, request, "InstallType", "baseline") &&
      Add(parser, request, "InstallLanguage", installLanguage) &&
      Add(parser, request, "IsEnterpriseDeployment", "true");
  return ok && parser.getXMLString(out);
}

// Joined as text without the parser, so the credentials must be escaped here: an ampersand in a
// password would otherwise make the document malformed.
std::string TarnPIMWrapper::buildControlDocument() const {
  return "<DriverInfo><RequestInfo><ProxyUserName>" + feyda::EscapeXML(proxyUserName) +
         "</ProxyUserName><ProxyPassword>" + feyda::EscapeXML(proxyPassword) +
         "</ProxyPassword></RequestInfo></DriverInfo>";
}

// --- Jobs

bool TarnPIMWrapper::downloadProduct(const std::string& sapCode, const std::string& baseVersion,
                                     const std::string& codexVersion,
                                     const std::string& buildVersion,
                                     const std::string& esdDirectory,
                                     const std::string& installLanguage,
                                     const std::string& platform, const std::string& buildGuid) {
  OperationOutcome& state = operationOutcome();
  // The busy guard comes first: a second download opens no session of its own, and leaves the
  // session of the running one alone.
  const bool busy = state.busy;
  if (busy || !createSession() || sessionId.empty() || tarnpimDownloadProduct == nullptr) {
    Error("",
          "Failed to download Tarn media, another download in progress or library not "
          "initialized properly ...");
    if (!busy) terminateSession();
    return false;
  }
  std::string document;
  if (!buildDownloadDocument(sapCode, baseVersion, codexVersion, buildVersion, esdDirectory,
                             installLanguage, platform, buildGuid, document)) {
    documentNotFormed(sapCode, codexVersion);
    terminateSession();
    return false;
  }
  Info("Sending following driver to download Tarn media (%s, %s), (%s)...", sapCode.c_str(),
       codexVersion.c_str(), document.c_str());

  state.busy = true;
  state.outcome = 0;
  state.lastStatus = 0;
  state.lastReportMs = SteadyMs();
  int status = tarnpimDownloadProduct(sessionId.c_str(), document.c_str(),
                                      &TarnPIMWrapper::progressCallback);
  bool result = false;
  if (status != 0) {
    // A refused call: its status is the result, unless the callback already reported an end.
    if (state.outcome == 0) state.lastStatus = status;
    state.busy = false;
    state.outcome = 2;
    Error("", "Failed to download Tarn media (%s, %s), library call returned error (%d)...",
          sapCode.c_str(), codexVersion.c_str(), status);
  } else {
    waitForJob("download");
    state.busy = false;
    if (state.outcome == 1) {
      result = true;
    } else {
      // The job's own failure is what the caller hears about, whatever the cancel gives.
      const int jobStatus = state.lastStatus;
      cancelOperation();
      state.lastStatus = jobStatus;
      state.outcome = 2;
      Error("", "Failed to download Tarn media (%s, %s), library returned error (%d)...",
            sapCode.c_str(), codexVersion.c_str(), jobStatus);
    }
  }
  terminateSession();
  return result;
}

bool TarnPIMWrapper::sendControlMessage(int action) {
  // Made also when the job's session has ended (the library then tells whether it knows the
  // job); the wait for a cancelled job's end is bounded, so a call that no end report answers
  // cannot hold the run.
  if (tarnpimControlProgress == nullptr) {
    Error("",
          "Failed to send control message, no download in progress or library not "
          "initialized properly ...");
    return false;
  }
  const std::string document = buildControlDocument();
  // Status 0 means only that the library took the message; whether the job has ended arrives later
  // through progressCallback.
  int status = tarnpimControlProgress(sessionId.c_str(), action, document.c_str());
  if (status != 0) {
    // A job that has already reported its end keeps its status. cancelOperation sets the outcome
    // to 0 first, so there a refusal does land in lastStatus, and its callers save the job's
    // status beforehand.
    if (operationOutcome().outcome == 0) operationOutcome().lastStatus = status;
    Error("", "Failed to send control message, call failed with error (%d) ...", status);
  }
  return status == 0;
}

// Asks the library to cancel and waits for the end report, at most cancelWaitMs_. Both outcome and
// lastStatus may be overwritten on the way, so a caller that still needs the job's result has to
// save and restore it.
bool TarnPIMWrapper::cancelOperation() {
  OperationOutcome& state = operationOutcome();
  // Clears the end that the failed job already reported; otherwise the wait below would return at
  // once with that old result.
  state.outcome = 0;
  if (!sendControlMessage(TARNPIM_ACTION_CANCEL)) {
    state.outcome = 2;
    Error("", "Failed to cancel the running operation ...");
    return false;
  }
  if (!waitForOutcome(cancelWaitMs_)) {
    state.outcome = 2;
    // The limit is rounded up to whole seconds for the message: 1500 ms is shown as 2 and 1000 ms
    // as 1.
    Warn("", "The cancelled TarnPIM job did not report its end within (%d) seconds.",
         (cancelWaitMs_ + 999) / 1000);
    return false;
  }
  if (state.outcome == 1) return true;
  Error("", "Library returned error (%d), failed to cancel the running operation ...",
        static_cast<int>(state.lastStatus));
  return false;
}

void TarnPIMWrapper::installWithLibrary(const std::string& document) {
  OperationOutcome& state = operationOutcome();
  state.lastStatus = 0;
  int status = kNotReady;
  if (createSession() && !sessionId.empty() && tarnpimInstallProduct != nullptr) {
    state.outcome = 0;
    status = tarnpimInstallProduct(sessionId.c_str(), document.c_str(),
                                   &TarnPIMWrapper::progressCallback);
  } else {
    Error("", "Failed to deploy Tarn media, library not initialized properly ...");
  }
  if (!InstallAccepted(status)) {
    // A refused call: its status is the result, unless the callback already reported an end.
    if (state.outcome == 0) state.lastStatus = status;
    state.outcome = 2;
  } else {
    waitForJob("installation");
    if (state.outcome != 1) {
      // The job's failure stays the result; the cancel that follows only logs.
      const int jobStatus = state.lastStatus;
      cancelOperation();
      state.lastStatus = jobStatus;
      state.outcome = 2;
    }
  }
  terminateSession();
}

// Version 5.9.0 itself already goes to Setup. When the library's version cannot be read the answer
// is false, and the install goes through the loaded library.
bool TarnPIMWrapper::routesToSetup() const {
  feyda::VersionNumbers installed;
  feyda::VersionNumbers threshold;
  return feyda::GetDynamicLibraryVersion(libraryPath, installed) &&
         feyda::ParseVersion("5.9.0", threshold) &&
         feyda::CompareVersions(installed, threshold) >= 0;
}

// Sets only the outcome and logs; lastStatus is not touched, as no call was made that could have
// given one.
void TarnPIMWrapper::documentNotFormed(const std::string& sapCode,
                                       const std::string& codexVersion) {
  operationOutcome().outcome = 2;
  Error("", "Failed to form Tarn deployment driverinfo xml (%s, %s)", sapCode.c_str(),
        codexVersion.c_str());
}

bool TarnPIMWrapper::deploy(const std::string& document, const std::string& sapCode,
                            const std::string& codexVersion) {
  OperationOutcome& state = operationOutcome();
  state.outcome = 0;
  state.lastStatus = 0;
  state.lastReportMs = SteadyMs();
  if (routesToSetup()) {
    // Its diagnostics ("No answer from TarnSetup ...") belong in the run's log.
    IPCInterface setup(setupPath, IPCInterface::kAnswerTimeoutMs, this);
    int status = setup.runInstall(document, 0);
    state.lastStatus = status;
    if (!InstallAccepted(status)) {
      state.outcome = 2;
      parseErrorData(setup.genericProgressMessage());
      Error("", "Tarn failed to execute install operation with the failure(%d).", status);
    } else {
      state.lastStatus = 0;
      state.outcome = 1;
    }
  } else {
    installWithLibrary(document);
  }
  const int status = state.lastStatus;
  // A job that failed without a failing status (an end reported as failed) is still a failure.
  if (!InstallAccepted(status) || state.outcome == 2) {
    state.outcome = 2;
    Error("", "Failed to deploy Tarn media (%s, %s), library call returned error (%d)...",
          sapCode.c_str(), codexVersion.c_str(), status);
    return false;
  }
  state.outcome = 1;
  Info("Successfully deployed Tarn media (%s, %s)", sapCode.c_str(), codexVersion.c_str());
  return true;
}

bool TarnPIMWrapper::deployProduct(const std::string& sapCode, const std::string& baseVersion,
                                   const std::string& codexVersion, const std::string& buildVersion,
                                   const std::string& platform, const std::string& esdDirectory,
                                   const std::string& installLanguage,
                                   bool skipConflictingProcessChecks,
                                   const std::string& installDir) {
  // The document is formed before deploy() touches the shared state or starts anything, so a
  // failure here leaves nothing to undo.
  std::string document;
  if (!buildDeploymentDocument(sapCode, baseVersion, codexVersion, buildVersion, platform,
                               esdDirectory, installLanguage, skipConflictingProcessChecks,
                               installDir, document)) {
    documentNotFormed(sapCode, codexVersion);
    return false;
  }
  return deploy(document, sapCode, codexVersion);
}

bool TarnPIMWrapper::deployDriverProduct(const std::string& downloadRoot,
                                         const ProductUpdate& driverProduct,
                                         const std::vector<ProductUpdate*>& dependencies,
                                         const std::string& installLanguage,
                                         bool skipConflictingProcessChecks) {
  const std::string sapCode = driverProduct.property(Tarn::kSAPCode);
  const std::string codexVersion = driverProduct.property(Tarn::kCodexVersion);
  std::string document;
  if (!buildDriverDeploymentDocument(downloadRoot, driverProduct, dependencies, installLanguage,
                                     skipConflictingProcessChecks, document)) {
    documentNotFormed(sapCode, codexVersion);
    return false;
  }
  return deploy(document, sapCode, codexVersion);
}

// Copies the details of a failed Setup run into the wrapper's error fields. An empty or unreadable
// text leaves the fields as they were, while in a readable one each missing node empties its own
// field and the remaining ones are still read.
void TarnPIMWrapper::parseErrorData(const std::string& errorDataXml) {
  if (errorDataXml.empty()) return;
  feyda::XMLParser parser;
  if (!parser.initWithXMLString(errorDataXml)) return;
  struct Field {
    const char* query;
    std::string* value;
  };
  const Field fields[] = {
      {"/errorData/Error_Subcode_Details", &errorSubcodeDetails},
      {"/errorData/ErrorProductID", &errorProductId},
      {"/errorData/ErrorProductVersion", &errorProductVersion},
  };
  for (const Field& field : fields) {
    feyda::XMLNode* node = parser.getNodeForXQuery(field.query);
    std::string value;
    if (node != nullptr && parser.getNodeXMLString(node, value)) {
      Info("Successfully parsed value of Node (%s)) : (%s)...", field.query, value.c_str());
    } else {
      // Drops anything a failed read may have left behind, so the field ends up empty rather than
      // half filled.
      value.clear();
      Error("", "Failed to parse value for Node (%s)) ", field.query);
    }
    *field.value = value;
  }
}

}  // namespace Tarn
