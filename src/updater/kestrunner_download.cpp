// The download pipeline: which channel and Tarn updates apply to the machine, the list shown to
// the administrator, and the downloads through Quellix and the TarnPIM wrapper.

#include <algorithm>
#include <set>
#include <vector>

#include "feyda/utils/folder_utils.h"
#include "inventory/aid_wrapper.h"
#include "platform/standard_folders.h"
#include "updater/kestrunner.h"
#include "updater/quellix_documents.h"
#include "updater/quellix_operation.h"
#include "updater/run_output.h"
#include "updater/tarn_download_plan.h"
#include "updater/tarn_names.h"
#include "updater/update_filters.h"

namespace {

// The Tarn media root lies in the local domain, in folders only root can change; earlier versions
// kept it in the console user's folder, where it is only cleaned now.
const char kTarnDownloadsSubpath[] = "/Corvane/Kestrun/Downloads";
const char kLegacyTarnDownloadsSubpath[] = "/Corvane/Kestrun_Downloads";
// Appended to the user's application support folder, or to the temporary items folder when the
// former cannot be found.
const char kUpdaterDownloadsSubpath[] = "/Corvane/CVAMUpdater/1.0/Install";

// Prints the list lines of the applicable (or remaining) updates: channel ids, then Tarn updates,
// each group in byte order.
void ShowUpdateList(Kestrunner& k, const std::set<std::string>& channelIds,
                    const std::vector<Tarn::ProductUpdate*>& tarnUpdates) {
  // The set yields the ids in byte order by itself, whereas the Tarn updates are printed in the
  // order given, so the caller has to pass them sorted, as KeptTarnDownloads does.
  for (const std::string& id : channelIds) {
    k.Info("   (%s)", id.c_str());
    updater::PrintLine("\t\t(" + id + ")");
  }
  for (const Tarn::ProductUpdate* update : tarnUpdates) {
    const std::string name = updater::TarnDisplayName(*update);
    k.Info("   (%s)", name.c_str());
    updater::PrintLine("\t\t(" + name + ")");
  }
}

// The queued Tarn updates that the filters keep, in display order.
std::vector<Tarn::ProductUpdate*> KeptTarnDownloads(const Kestrunner& k) {
  std::vector<Tarn::ProductUpdate*> kept;
  for (Tarn::ProductUpdate* update : updater::InDisplayOrder(k.tarnDownloads)) {
    // The mark is set by the product filter in downloadUpdates, which may clear it again for a
    // dependency of a requested driver product.
    if (!update->excluded) kept.push_back(update);
  }
  return kept;
}

// The report's path of a channel update id.
const char* ChannelPath(const std::string& id) {
  // Compares only the leading characters; the - 1 drops the terminating null of the constant. An
  // id made of the self-update channel followed by a slash and a version therefore still matches,
  // while an id shorter than the constant does not.
  return id.compare(0, sizeof kSelfUpdateChannel - 1, kSelfUpdateChannel) == 0 ? "SelfUpdate"
                                                                               : "Quellix";
}

// Notes every listed update in the run record with its product and versions.
void NoteApplicable(Kestrunner& k, const std::set<std::string>& channelIds,
                    const std::vector<Tarn::ProductUpdate*>& tarnUpdates) {
  for (const std::string& id : channelIds) {
    updater::RunItem& item = k.runRecord.note(ChannelPath(id), id);
    const size_t slash = id.rfind('/');
    item.product = id.substr(0, slash);
    item.availableVersion = slash == std::string::npos ? "" : id.substr(slash + 1);
    const auto installed = k.installedChannelVersions.find(item.product);
    if (installed != k.installedChannelVersions.end()) {
      item.installedVersion = installed->second;
    } else if (item.path == std::string("SelfUpdate") && k.QLXGetLibVersion != nullptr) {
      const char* version = nullptr;
      if (k.QLXGetLibVersion(&version) != 0 && version != nullptr) item.installedVersion = version;
    }
  }
  for (const Tarn::ProductUpdate* update : tarnUpdates) {
    updater::RunItem& item = k.runRecord.note("Tarn", updater::TarnDisplayName(*update));
    item.product = update->property(Tarn::kSAPCode);
    item.availableVersion = update->property(Tarn::kCodexVersion);
    AIDWrapper::getInstance().getInstalledProperty(
        item.product, update->property(Tarn::kBaseVersion), update->property(Tarn::kPlatform),
        "CodexVersion", item.installedVersion);
  }
}

// Opens the Tarn download root (creating it when asked) without following links. False when it
// is missing, refused or cannot be opened.
bool OpenTarnRoot(Kestrunner& k, bool create) {
  if (!k.tarnDownloadRootFound) return false;
  const updater::DownloadRoot::Status status = k.tarnRoot.openRootOnly(k.tarnDownloadRoot, create);
  if (status == updater::DownloadRoot::Status::Refused) {
    if (!k.tarnRoot.refusal().empty()) k.Error("", "%s", k.tarnRoot.refusal().c_str());
    k.Error("",
            "The Tarn update download folder (%s) or a folder above it is a link, or it is "
            "not a folder of root's alone; refusing to use it.",
            k.tarnDownloadRoot.c_str());
  }
  if (!k.tarnRoot.setAside().empty()) {
    k.Warn("",
           "The Tarn update download folder (%s) was not a folder of root's alone; it was moved to "
           "(%s) and made anew.",
           k.tarnDownloadRoot.c_str(), k.tarnRoot.setAside().c_str());
  }
  return status == updater::DownloadRoot::Status::Ready;
}

// Removes the media that earlier versions left in the console user's folder. Only a folder of
// root's alone, reached without following links, is emptied; anything else there (a folder or a
// link the user made) is left alone and stops nothing.
void CleanLegacyTarnRoot(Kestrunner& k) {
  if (k.legacyTarnDownloadRoot.empty()) return;
  updater::DownloadRoot legacy;
  std::vector<std::string> entries;
  if (legacy.open(k.tarnDownloadHome, k.legacyTarnDownloadRoot) !=
          updater::DownloadRoot::Status::Ready ||
      !legacy.list(entries)) {
    return;
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::string path = k.legacyTarnDownloadRoot + "/" + entry;
    k.Debug("Trying to delete folder (%s) while cleaning up downloaded Tarn updates ...",
            path.c_str());
    if (!legacy.remove(entry)) {
      k.Warn("", "Failed to delete folder (%s) while cleaning up downloaded Tarn updates ...",
             path.c_str());
    }
  }
}

}  // namespace

// Works out the paths once and keeps them in members, each with a sign of whether it was found: a
// flag for the two current roots, an empty string for the legacy one. Later calls return at once.
void Kestrunner::resolveDownloadRoots() {
  if (downloadRootsResolved) return;
  // Set before the lookups, so a folder that could not be found is not looked for again by a later
  // call.
  downloadRootsResolved = true;
  std::string support;
  const bool haveSupport = feyda::GetFolderPath(feyda::UserApplicationSupportFolder, support);
  std::string localSupport;
  if (feyda::GetFolderPath(feyda::LocalApplicationSupportFolder, localSupport)) {
    tarnDownloadRoot = localSupport + kTarnDownloadsSubpath;
    tarnDownloadRootFound = true;
  }
  std::string home;
  // The legacy path and the home folder are set together or not at all, because
  // CleanLegacyTarnRoot tests only the path but passes both to open.
  if (haveSupport && feyda::GetUserDomainRootFolder(home)) {
    legacyTarnDownloadRoot = support + kLegacyTarnDownloadsSubpath;
    tarnDownloadHome = home;
  }
  std::string base = support;
  // When the support folder was found, the || stops there and base keeps it; TemporaryItemsFolder
  // is called only otherwise, to fill base. If both fail, the updater root stays marked as not
  // found.
  if (haveSupport || platform::TemporaryItemsFolder(base)) {
    updaterDownloadRoot = base + kUpdaterDownloadsSubpath;
    updaterDownloadRootFound = true;
  }
  // The installed-apps inventory is built on first use, looking into the console user's folders.
  AIDWrapper::getInstance();
}

bool Kestrunner::getTarnDownloadRoot(std::string& outRoot) {
  const updater::OperationTrace trace(*this, "getTarnDownloadRoot");
  resolveDownloadRoots();
  if (tarnDownloadRootFound) outRoot = tarnDownloadRoot;
  return tarnDownloadRootFound;
}

bool Kestrunner::cleanupObsoleteMedia(const std::string& root) {
  const updater::OperationTrace trace(*this, "cleanupObsoleteMedia");
  CleanLegacyTarnRoot(*this);
  std::vector<std::string> entries;
  // A media root that does not exist yet (a Mac's first run) holds nothing to clean.
  if (root == tarnDownloadRoot && tarnDownloadRootFound &&
      tarnRoot.openRootOnly(tarnDownloadRoot, false) == updater::DownloadRoot::Status::Missing) {
    return true;
  }
  if (root != tarnDownloadRoot || !OpenTarnRoot(*this, false) || !tarnRoot.list(entries)) {
    Warn("", "Failed to enumerate folder (%s) while cleaning up downloaded Tarn updates ...",
         root.c_str());
    return false;
  }
  std::set<std::string> queued;
  for (const Tarn::ProductUpdate* update : tarnDownloads) {
    queued.insert(updater::TarnMediaFolderName(*update));
  }
  std::sort(entries.begin(), entries.end());
  bool ok = true;
  for (const std::string& entry : entries) {
    if (queued.count(entry) != 0) continue;
    const std::string path = root + "/" + entry;
    Debug("Trying to delete folder (%s) while cleaning up downloaded Tarn updates ...",
          path.c_str());
    if (!tarnRoot.remove(entry)) {
      Warn("", "Failed to delete folder (%s) while cleaning up downloaded Tarn updates ...",
           path.c_str());
      ok = false;
    }
  }
  return ok;
}

bool Kestrunner::downloadTarnUpdate(const std::string& root, Tarn::ProductUpdate& update,
                                    int& outStatus) {
  outStatus = 0;
  const updater::OperationTrace trace(*this, "downloadTarnUpdate");
  const std::string folder = updater::TarnMediaFolderName(update);
  const std::string media = root + "/" + folder;
  if (!tarnRoot.isOpen() || !tarnRoot.createFolder(folder)) {
    Error("", "Failed to create the Tarn update base download folder path (%s) ...", media.c_str());
    return false;
  }
  std::string language;
  AIDWrapper::getInstance().getInstalledProperty(
      update.property(Tarn::kSAPCode), update.property(Tarn::kBaseVersion),
      update.property(Tarn::kPlatform), "InstallLanguage", language);
  const bool ok = tarnPIM.downloadProduct(
      update.property(Tarn::kSAPCode), update.property(Tarn::kBaseVersion),
      update.property(Tarn::kCodexVersion), update.property(Tarn::kBuildVersion), media, language,
      update.property(Tarn::kPlatform), update.property(Tarn::kBuildGuid));
  if (!ok) {
    // The job's own failure is the one reported: the cancel that follows has a status of its own.
    outStatus = Tarn::TarnPIMWrapper::operationOutcome().lastStatus.load();
    tarnPIM.cancelOperation();
  }
  return ok;
}

namespace {

// Where TarnPIM keeps the inventory of installed Tarn products.
constexpr char kTarnInventoryPath[] = "/Library/Application Support/Corvane/tovs/tarnpim.db";

// The channel updates that apply, from Quellix's available-updates document (the self-update's
// details are kept on the way). False, with the Quellix paths noted check-failed, when the
// document cannot be had or read.
bool FindChannelUpdates(Kestrunner& k, std::set<std::string>& out) {
  int error = -1;
  const char* xml = nullptr;
  if (k.QLXGetAvailableUpdateStatus == nullptr ||
      k.QLXGetAvailableUpdateStatus(&error, &xml) == 0 || error != 0 || xml == nullptr) {
    k.handleQLXErrorCodeLogging(error);
    k.Error("", "Failed to get available updates from Quellix.");
    k.noteQuellixCheckFailed("the available updates could not be had from Quellix (error " +
                             std::to_string(error) + ")");
    return false;
  }
  updater::AvailableUpdatesWalk walk;
  walk.unsupportedChannels = &k.unsupportedChannels;
  walk.isExcluded = [&k](const std::string& channel, const std::set<std::string>& recommended) {
    return k.isExcludedByCommandLine(channel, recommended);
  };
  const bool walked = updater::WalkAvailableUpdates(xml, k, walk);
  if (walk.selfUpdateFound) {
    k.selfUpdateVersion = walk.selfUpdateVersion;
    k.selfUpdateFileName = walk.selfUpdateFileName;
    k.selfUpdateExecutableName = walk.selfUpdateExecutableName;
  }
  if (!walked) {
    k.noteQuellixCheckFailed("the available updates from Quellix could not be read");
    return false;
  }
  out = walk.channelDownloads;
  return true;
}

// The Tarn updates that apply, from the Vyre catalog into `latestTarnUpdates`, and whether the
// Tarn inventory could be read. False, with the Tarn path noted check-failed, when the catalog
// could not be had.
bool FindTarnUpdates(Kestrunner& k) {
  if (!k.ostle.initialize() ||
      !k.ostle.fetchLatestUpdates(k.vyreUrl, kKestrunClientId, k.proxyUserName, k.proxyPassword,
                                  k.latestTarnUpdates, k.vyreOverrideFound)) {
    k.Error("", "Failed to find the applicable updates for Tarn products ...");
    const std::string& why = k.ostle.fetchFailure();
    k.runRecord.setPath("Tarn", "check-failed",
                        "the applicable Tarn updates could not be found" +
                            (why.empty() ? std::string() : " (" + why + ")"));
    return false;
  }
  const std::string& problem = AIDWrapper::getInstance().inventoryProblem();
  if (!problem.empty()) {
    k.Warn("", "The Tarn inventory (%s) cannot be read: %s.", kTarnInventoryPath, problem.c_str());
    k.runRecord.setPath(
        "Tarn", "check-failed",
        std::string("the Tarn inventory (") + kTarnInventoryPath + ") cannot be read: " + problem);
  } else {
    k.runRecord.setPath("Tarn", "checked");
  }
  return true;
}

// Carries out the download plan on the run's queue: what is wanted is queued (and its media kept
// by the clean-up of the media root), what the product filter leaves out is logged and excluded,
// and a kept driver's dependencies come back with it.
void QueueTarnDownloads(Kestrunner& k) {
  const updater::TarnDownloadPlan plan = updater::PlanTarnDownloads(
      k.latestTarnUpdates,
      updater::MakeTarnProductRule(k.tarnProductsEnabled, k.productVersionFilter));
  k.tarnDownloads.insert(plan.wanted.begin(), plan.wanted.end());

  std::string root;
  if (!k.getTarnDownloadRoot(root) || !k.cleanupObsoleteMedia(root)) {
    k.Warn("", "Failed to cleanup some obselete update media downloaded at (%s)", root.c_str());
  }

  for (Tarn::ProductUpdate* update : plan.filtered) {
    k.Warn("", "Filtering update (%s)(%s) as not included in commandline params ...",
           update->property(Tarn::kSAPCode).c_str(), update->property(Tarn::kCodexVersion).c_str());
    update->excluded = true;
    k.tarnDownloads.erase(update);
  }
  for (Tarn::ProductUpdate* dependency : plan.broughtBack) {
    dependency->excluded = false;
    k.tarnDownloads.insert(dependency);
  }
}

// Downloads one channel update through Quellix and records how it went; true when downloaded.
bool DownloadChannelUpdate(Kestrunner& k, const std::string& id) {
  updater::QuellixOperationCalls calls;
  calls.start = [&k, &id](int& error) {
    return updater::StartQuellixOperation(k.QLXDownloadUpdates, id, error);
  };
  calls.getProgress = k.QLXGetprogress;
  calls.userAction = k.QLXUserAction;
  if (!k.proxyUserName.empty()) calls.setProxy = [&k] { return k.setProxyInfo(); };
  const updater::QuellixRunResult run =
      updater::RunQuellixOperation(k, updater::kQuellixDownload, calls);
  // The Quellix error that ended the download: the start's, or the last pass's that ended.
  int failure = run.endedOnce ? run.ended.error : -1;
  std::string failureText = run.endedOnce ? run.ended.errorText : "";
  const bool ok =
      run.end == updater::QuellixRunEnd::kEnded && run.last.status == QLXStatusDownloadDone;
  if (run.end == updater::QuellixRunEnd::kNotStarted) {
    k.handleQLXErrorCodeLogging(run.startError);
    failure = run.startError;
  } else if (run.end == updater::QuellixRunEnd::kEnded && !ok) {
    k.Error("", "Quellix failed for DownloadUpdates errorCode(%d) curRefId(%s) errorCodeString(%s)",
            run.last.error, run.last.currentId.c_str(), run.last.errorText.c_str());
  }
  if (ok) {
    k.downloadedChannelUpdates.insert(id);
    k.runRecord.setResult(ChannelPath(id), id, "downloaded");
  } else {
    k.failedChannelUpdates[id] = false;
    k.runRecord.setResult(ChannelPath(id), id, "download-failed", failure, failureText);
  }
  return ok;
}

// Downloads one Tarn update's media below `root` and records how it went; true when downloaded.
bool DownloadTarnMedia(Kestrunner& k, const std::string& root, Tarn::ProductUpdate& update) {
  const std::string name = updater::TarnDisplayName(update);
  int status = 0;
  update.downloaded = k.downloadTarnUpdate(root, update, status);
  if (update.downloaded) {
    k.downloadedTarnUpdates.insert(&update);
    k.runRecord.setResult("Tarn", name, "downloaded");
  } else {
    k.failedTarnUpdates[&update] = false;
    k.runRecord.setResult("Tarn", name, "download-failed", status);
  }
  return update.downloaded;
}

}  // namespace

namespace {

// The closing lines of a download pass: whether all went well, or that there was nothing new to
// download, or (nothing downloaded at all) that everything is up to date, which makes the run a
// list and forgets its result sets.
void ReportDownloadPass(Kestrunner& k, bool attempted, bool somethingFailed, bool& listOnly) {
  if (attempted) {
    if (!somethingFailed) {
      k.Info("All Updates downloaded successfully ...");
      updater::PrintLine("All Updates downloaded successfully ...");
    } else {
      k.Error("", "Some Updates failed to download ...");
      updater::PrintLine("Some Updates failed to download ...");
    }
  } else if (!k.downloadedChannelUpdates.empty() || !k.downloadedTarnUpdates.empty()) {
    k.Info("No new Updates to be downloaded ...");
    updater::PrintLine("No new Updates to be downloaded ...");
  } else {
    k.Warn("", "No new applicable Updates. Seems like all products are up-to-date.");
    updater::PrintLine("No new applicable Updates. Seems like all products are up-to-date.");
    listOnly = true;
    k.downloadedChannelUpdates.clear();
    k.downloadedTarnUpdates.clear();
    k.failedChannelUpdates.clear();
    k.failedTarnUpdates.clear();
  }
}

// What an earlier pass downloaded stays downloaded while it still applies, and is not fetched
// again: it is taken out of `channelDownloads`. The earlier pass's failures are forgotten.
void KeepEarlierDownloads(Kestrunner& k, std::set<std::string>& channelDownloads) {
  std::set<std::string> stillApplicable;
  for (const std::string& id : k.downloadedChannelUpdates) {
    if (channelDownloads.count(id) != 0) stillApplicable.insert(id);
  }
  k.downloadedChannelUpdates = stillApplicable;
  for (const std::string& id : k.downloadedChannelUpdates) channelDownloads.erase(id);
  k.failedChannelUpdates.clear();
  k.failedTarnUpdates.clear();
}

// Downloads the queued channel updates, then the Tarn media, each announced and reported on the
// log and standard output; `outSomethingFailed` is set when one failed. False, before any Tarn
// download, when the Tarn download root cannot be found or opened.
bool DownloadQueued(Kestrunner& k, const std::set<std::string>& channelDownloads,
                    const std::vector<Tarn::ProductUpdate*>& tarnList, bool& outSomethingFailed) {
  const auto report = [&](const std::string& name, bool ok) {
    if (ok) {
      k.Info("*** Successfully downloaded (%s) ...", name.c_str());
      updater::PrintLine("*** Successfully downloaded (" + name + ") ...");
    } else {
      k.Error("", "*** Failed to download (%s) ...", name.c_str());
      updater::PrintLine("*** Failed to download (" + name + ") ...");
      outSomethingFailed = true;
    }
  };

  for (const std::string& id : channelDownloads) {
    k.Info("*** Downloading (%s) ...", id.c_str());
    updater::PrintLine("*** Downloading (" + id + ") ...");
    report(id, DownloadChannelUpdate(k, id));
  }
  if (tarnList.empty()) return true;
  std::string root;
  if (!k.getTarnDownloadRoot(root)) {
    k.Error("", "Failed to fetch the user folder path while downloading Tarn updates ...");
    return false;
  }
  if (!OpenTarnRoot(k, true)) {
    k.Error("", "Failed to create the Tarn update base download folder path (%s) ...",
            root.c_str());
    return false;
  }
  for (Tarn::ProductUpdate* update : tarnList) {
    const std::string name = updater::TarnDisplayName(*update);
    k.Info("*** Downloading (%s) ...", name.c_str());
    updater::PrintLine("*** Downloading (" + name + ") ...");
    report(name, DownloadTarnMedia(k, root, *update));
  }
  return true;
}

}  // namespace

bool Kestrunner::downloadUpdates(bool& listOnly) {
  Info("%s", updater::kStarLine);
  const updater::OperationTrace trace(*this, "downloadUpdates");
  Info("Starting Quellix DownloadUpdates...");

  std::set<std::string> channelDownloads;
  if (quellixPresent && !FindChannelUpdates(*this, channelDownloads)) return false;
  Info("Starting Tarn DownloadUpdates...");
  if (tarnPresent && !FindTarnUpdates(*this)) return false;
  // Only what is to be installed is listed and downloaded; a driver product that is up to date
  // still carries the deployment of its dependencies (see installUpdates).
  QueueTarnDownloads(*this);

  std::vector<Tarn::ProductUpdate*> tarnList = KeptTarnDownloads(*this);
  if (channelDownloads.empty() && tarnList.empty()) {
    listOnly = true;
    Info("No new applicable Updates. Seems like all products are up-to-date.");
    updater::PrintLine("No new applicable Updates. Seems like all products are up-to-date.");
    return true;
  }

  Info("Following Updates are applicable on the system : ");
  updater::PrintLine("Following Updates are applicable on the system :");
  ShowUpdateList(*this, channelDownloads, tarnList);
  NoteApplicable(*this, channelDownloads, tarnList);
  Info("%s", "");
  updater::PrintLine(updater::kStarLine);
  if (listOnly) return true;

  KeepEarlierDownloads(*this, channelDownloads);

  if (!channelDownloads.empty() || !tarnList.empty()) {
    Info("Following Updates are to be downloaded : ");
    updater::PrintLine("Following Updates are to be downloaded :");
    ShowUpdateList(*this, channelDownloads, tarnList);
  }

  bool somethingFailed = false;
  if (!DownloadQueued(*this, channelDownloads, tarnList, somethingFailed)) return false;

  ReportDownloadPass(*this, !channelDownloads.empty() || !tarnList.empty(), somethingFailed,
                     listOnly);
  updater::PrintLine(updater::kStarLine);
  return true;
}
