// The install pipeline and the run's outcome: applyUpdates runs the Pellum/Lectra path and the
// channel and Tarn path with standard error silenced, installs the updater's self-update, the
// channel updates and the Tarn updates, and keeps the three result lists.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "updater/kestrunner.h"
#include "updater/quellix_operation.h"
#include "updater/run_output.h"
#include "updater/tarn_download_plan.h"
#include "updater/tarn_install_plan.h"
#include "updater/tarn_names.h"
#include "updater/update_filters.h"
#include "updater/update_outcome.h"

namespace {

// How long a cancelled conflicting install may take to leave Quellix's running states.
constexpr auto kCancelDrainLimit = std::chrono::seconds(120);

// Shared by the log and the terminal output so that both carry the same text.
const char kSelfUpdateFailed[] = "Self-Update installation/post processing failed ...";

// compare stops at the end of a shorter text, so "ab" against the prefix "abc" is simply unequal
// and nothing is read past the end. An empty prefix matches every text.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Standard error goes to /dev/null for the whole of the update work, and comes back afterwards.
class StderrSilencer {
 public:
  // After construction saved_ is non-negative only if descriptor 2 really was redirected, and the
  // destructor relies on that. A failure costs a warning and the work goes on with standard error
  // as it was.
  explicit StderrSilencer(Kestrunner& k) : k_(k) {
    devNull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull_ < 0) {
      k_.Warn("", "Failed to open the '/dev/null' file handle for redirection.");
      return;
    }
    // Flushed before the switch, so text written earlier still reaches the real standard error.
    std::fflush(stderr);
    // The copy is asked for at 3 or above, so it cannot land on a standard descriptor that happens
    // to be closed. It is close-on-exec, whereas descriptor 2 made by dup2 is not, so child
    // processes get the redirected one only.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(devNull_, 2) < 0) {
      k_.Warn("", "Failed to redirect the stderr handle.");
      if (saved_ >= 0) close(saved_);
      // Tells the destructor that there is nothing to restore, and keeps it from closing the same
      // descriptor a second time.
      saved_ = -1;
    }
  }
  ~StderrSilencer() {
    // Flushed while descriptor 2 still points to /dev/null, so text held back during the work does
    // not appear after the restore.
    std::fflush(stderr);
    // Descriptor 2 is a duplicate of its own, so closing this one does not end the redirection.
    // The dup2 below does.
    if (devNull_ >= 0) close(devNull_);
    if (saved_ >= 0) {
      if (dup2(saved_, 2) < 0) k_.Warn("", "Failed to restore the stderr handle.");
      close(saved_);
    }
  }
  // A copy would restore and close the same descriptors twice.
  StderrSilencer(const StderrSilencer&) = delete;
  StderrSilencer& operator=(const StderrSilencer&) = delete;

 private:
  Kestrunner& k_;
  int devNull_ = -1;
  int saved_ = -1;
};

void ClearQuellixEntryPoints(Kestrunner& k) {
#define KESTRUN_CLEAR(name) k.name = nullptr;
  QLX_ENTRY_POINTS(KESTRUN_CLEAR)
#undef KESTRUN_CLEAR
}

// Cancels the running Quellix operation and waits, at most kCancelDrainLimit, until Quellix has
// left the states of a running, conflicting or retrying install.
void CancelQuellixInstall(Kestrunner& k) {
  // Stays -1 in the warning when the entry point is missing and no call was made.
  int error = -1;
  if (k.QLXUserAction == nullptr || k.QLXUserAction(&error, QLXActionCancel) == 0) {
    k.Warn("", "Failed to cancel the last Quellix operation. Error(%d) ", error);
    return;
  }
  // The cancel has been sent, but without this entry point its effect cannot be observed, so there
  // is nothing to wait on.
  if (k.QLXGetprogress == nullptr) return;
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kCancelDrainLimit;
  for (;;) {
    updater::WaitForNextPoll();
    updater::QuellixProgress progress;
    // A failed query ends the wait without a warning, as there is no further state to judge by.
    if (!updater::QueryQuellixProgress(k.QLXGetprogress, QLXOperationInstall, progress)) return;
    k.Debug("InstallUpdates UserAction_Cancel Getprogress : Status (%d) percent (%d)",
            progress.status, progress.percent);
    if (progress.status != QLXStatusInstallRunning && progress.status != QLXStatusInstallConflict &&
        progress.status != QLXStatusInstallRebootTryAgain) {
      return;
    }
    // Tested after the query, so Quellix is asked at least once, and the wait can run past the 120
    // seconds by the length of one poll.
    if (std::chrono::steady_clock::now() >= deadline) {
      k.Warn("", "Quellix did not end the cancelled install within (%d) seconds.",
             static_cast<int>(kCancelDrainLimit.count()));
      return;
    }
  }
}

// Installs one channel update through Quellix and waits for its end; true when it is installed.
// `outStatus` is the install's last Quellix status (the start's error when it did not start),
// `outDetail` the library's error code and text as the log has them (empty when none).
bool InstallChannelUpdate(Kestrunner& k, const std::string& id, int& outStatus,
                          std::string& outDetail) {
  updater::QuellixOperationCalls calls;
  calls.start = [&k, &id](int& error) {
    return updater::StartQuellixOperation(k.QLXInstallUpdates, id, error);
  };
  calls.getProgress = k.QLXGetprogress;
  calls.userAction = k.QLXUserAction;
  const updater::QuellixRunResult run =
      updater::RunQuellixOperation(k, updater::kQuellixInstall, calls);
  const updater::QuellixProgress& progress = run.last;
  outDetail = progress.error == 0
                  ? std::string()
                  : "errorCode " + std::to_string(progress.error) +
                        (progress.errorText.empty() ? "" : " " + progress.errorText);
  switch (run.end) {
    case updater::QuellixRunEnd::kNotStarted:
      k.handleQLXErrorCodeLogging(run.startError);
      outStatus = run.startError;
      outDetail.clear();
      return false;
    case updater::QuellixRunEnd::kProgressLost:
      outStatus = -1;
      return false;
    case updater::QuellixRunEnd::kEnded:
      outStatus = progress.status;
      break;
    default:  // given up when it stalled (an install is never retried with credentials)
      outStatus = progress.status;
      return false;
  }
  switch (progress.status) {
    case QLXStatusInstallDone:
      k.Info("InstallUpdates is successfull");
      k.postUpdateNotification();
      return true;
    case QLXStatusInstallNeedsReboot:
      if (progress.error == 0 || progress.error == 32) {
        k.Info("InstallUpdates success and needs reboot.");
        k.postUpdateNotification();
        return true;
      }
      k.Error("", "Reboot required for update installation");
      return false;
    case QLXStatusInstallConflict:
      if (progress.error == 19) {
        k.Error("", "InstallUpdates Conflict Process");
      } else {
        k.Error("", "InstallUpdates Conflict Process returned %d", progress.error);
      }
      CancelQuellixInstall(k);
      return false;
    case QLXStatusInstallRebootTryAgain:
      k.Error("", "InstallUpdates RebootTryAgain");
      return false;
    case QLXStatusInstallSelfUpdateError:
      k.Error("", "InstallUpdates SelfUpdateError");
      return false;
    case QLXStatusInstallAuthorizationCancelled:
      k.Error("", "InstallUpdates AuthorizationCancelled");
      return false;
    case QLXStatusInstallWaitOnSignalToLaunchBootStrapper:
      k.Error("", "InstallUpdates WaitOnSignalToLaunchBootStrapper");
      return false;
    default:
      k.Error("", "install updates returned statusCode:%d, errorCode:%d", progress.status,
              progress.error);
      return false;
  }
}

// Writes the result to both the log and the terminal. It changes no lists: the caller has already
// recorded the outcome.
void ReportInstall(Kestrunner& k, const std::string& name, bool ok) {
  if (ok) {
    k.Info("*** Successfully installed (%s) ...", name.c_str());
    updater::PrintLine("*** Successfully installed (" + name + ") ...");
  } else {
    k.Error("", "*** Failed to install (%s) ...", name.c_str());
    updater::PrintLine("*** Failed to install (" + name + ") ...");
  }
}

}  // namespace

bool Kestrunner::deployTarnUpdate(const std::string& root, Tarn::ProductUpdate& update) {
  const updater::OperationTrace trace(*this, "deployTarnUpdate");
  bool ok = false;
  if (update.isDriverProduct) {
    const auto entry = latestTarnUpdates.find(&update);
    if (entry != latestTarnUpdates.end()) {
      ok = tarnPIM.deployDriverProduct(root, *entry->first, entry->second, "", false);
    }
  } else {
    ok = tarnPIM.deployProduct(update.property(Tarn::kSAPCode), update.property(Tarn::kBaseVersion),
                               update.property(Tarn::kCodexVersion),
                               update.property(Tarn::kBuildVersion),
                               update.property(Tarn::kPlatform),
                               root + "/" + updater::TarnMediaFolderName(update), "", false, "");
  }
  return ok;
}

bool Kestrunner::getUpdaterDownloadRoot(std::string& outRoot) {
  const updater::OperationTrace trace(*this, "getUpdaterDownloadRoot");
  resolveDownloadRoots();
  if (!updaterDownloadRootFound) {
    Error("", "Failed to get the base path for the Quellix downloads root path.");
    return false;
  }
  outRoot = updaterDownloadRoot;
  return true;
}

bool Kestrunner::installSelfUpdate() {
  Info("%s", updater::kStarLine);
  Info("Starting Self-Update Installation ...");
  updater::PrintLine("Starting Self-Update Installation ...");
  const updater::OperationTrace trace(*this, "installSelfUpdate");
  std::string root;
  if (!getUpdaterDownloadRoot(root)) {
    Error("", "Failed to get Quellix downloaded updates root path.");
    return false;
  }
  const std::string file =
      root + "/" + kSelfUpdateChannel + "/" + selfUpdateVersion + "/" + selfUpdateFileName;
  if (selfUpdateVersion.empty() || selfUpdateFileName.empty() || !feyda::FileExists(file)) {
    Error("", "The SelfUpdate file (%s) does not exist.", file.c_str());
    return false;
  }
  // The image is checked before anything is unloaded for it: a user who makes the check fail
  // on every run must not take the run's other work with it.
  SelfUpdateImage image;
  if (!checkSelfUpdateImage(file, image)) {
    Error("", "Failed to install the SelfUpdate (%s).", file.c_str());
    return false;
  }
  if (quellixLibrary.IsLoaded()) {
    const bool terminated = QLXTerminate != nullptr && QLXTerminate() != 0;
    ClearQuellixEntryPoints(*this);
    if (!terminated || !quellixLibrary.Unload()) {
      Error("", "Failed to unload the Quellix library.");
      return false;
    }
  }
  tarnPIM.unload();
  if (!launchSelfUpdateInstaller(image, selfUpdateExecutableName, selfUpdateVersion)) {
    Error("", "Failed to install the SelfUpdate (%s).", file.c_str());
    // The Tarn installs still need TarnPIM, which the installer's run did not touch.
    if (!tarnPresent) {
      // nothing to load again
    } else if (!tarnPIM.initialize()) {
      Error("", "Failed to initialize the TarnPIM module.");
    } else {
      tarnPIM.setProxyCredentials(proxyUserName, proxyPassword);
      tarnPIM.setClientId(kKestrunClientId);
    }
    return false;
  }
  Info("Self-Update installed successfully ...");
  updater::PrintLine("Self-Update installed successfully ...");
  const std::string offered = selfUpdateVersion;
  const std::string name = std::string(kSelfUpdateChannel) + "/" + offered;
  installedChannelUpdates.insert(name);

  // The new Quellix checks again; what the first pass downloaded is not downloaded again.
  bool listOnly = false;
  selfUpdateVersion.clear();
  if (!initialize() || !doCFU()) return false;
  const bool downloaded = downloadUpdates(listOnly);
  // An installer that put another version in place (an older image, genuine but not the one
  // offered) leaves the same self-update on offer: it did not take, whatever the installer said.
  if (selfUpdateVersion == offered) {
    Error("", "The self-update to (%s) did not take: the updater still offers (%s) after it.",
          offered.c_str(), selfUpdateVersion.c_str());
    installedChannelUpdates.erase(name);
    return false;
  }
  return downloaded || listOnly;
}

namespace {

// Installs the offered self-update, when there is one, and records its result; false when one
// was offered and did not install (the summary lines say so).
bool InstallOfferedSelfUpdate(Kestrunner& k) {
  int available = 0;
  bool ok = k.QLXIsSelfUpdateAvailable != nullptr;
  if (ok && k.QLXIsSelfUpdateAvailable(&available) != 0 && available != 0) {
    const std::string name = std::string(kSelfUpdateChannel) + "/" + k.selfUpdateVersion;
    ok = k.installSelfUpdate();
    // The second pass may have listed and downloaded the rest; the self-update's own result
    // is what its installer did.
    if (k.installedChannelUpdates.count(name) != 0) {
      k.runRecord.setResult("SelfUpdate", name, "installed");
    } else {
      k.runRecord.setResult("SelfUpdate", name, "install-failed");
    }
  }
  if (!ok) {
    k.Info("%s", updater::kStarLine);
    k.Error("", "%s", kSelfUpdateFailed);
    updater::PrintLine(kSelfUpdateFailed);
    updater::PrintLine(updater::kStarLine);
  }
  return ok;
}

// Installs every downloaded channel update but the self-update; false when one failed (each is
// recorded and reported).
bool InstallChannelUpdates(Kestrunner& k) {
  k.Info("%s", updater::kStarLine);
  k.Info("Starting Quellix InstallUpdates...");
  bool allOk = true;
  const std::set<std::string> ids = k.downloadedChannelUpdates;
  for (const std::string& id : ids) {
    if (StartsWith(id, kSelfUpdateChannel)) continue;
    k.Info("*** Installing (%s) ...", id.c_str());
    updater::PrintLine("*** Installing (" + id + ") ...");
    int status = 0;
    std::string detail;
    const bool ok = InstallChannelUpdate(k, id, status, detail);
    if (ok) {
      k.installedChannelUpdates.insert(id);
      k.runRecord.setResult("Quellix", id, "installed");
    } else {
      k.failedChannelUpdates[id] = true;
      allOk = false;
      k.runRecord.setResult("Quellix", id, "install-failed", status, detail);
    }
    ReportInstall(k, id, ok);
  }
  return allOk;
}

// Carries out the Tarn install plan: each document is deployed once, each update recorded and
// reported, and the media of what was installed removed. False when an update failed.
bool InstallTarnUpdates(Kestrunner& k) {
  std::string root;
  const bool rootReady = k.getTarnDownloadRoot(root) && k.tarnRoot.openRootOnly(root, false) ==
                                                            updater::DownloadRoot::Status::Ready;
  if (!rootReady) {
    if (!k.tarnRoot.refusal().empty()) k.Error("", "%s", k.tarnRoot.refusal().c_str());
    k.Error("",
            "The Tarn update media folder (%s) cannot be used safely; its updates are not "
            "installed.",
            root.c_str());
  }
  const updater::TarnProductRule rule =
      updater::MakeTarnProductRule(k.tarnProductsEnabled, k.productVersionFilter);
  const updater::TarnInstallPlan plan = updater::PlanTarnInstalls(
      k.latestTarnUpdates, k.downloadedTarnUpdates,
      [&rule](const Tarn::ProductUpdate& update) { return !rule || rule(update); });
  // Each document is sent once, when the first update it installs comes up; its status is
  // kept with it, so that a later deployment's status never stands for an earlier failure.
  std::vector<int> sent(plan.documents.size(), -1);  // -1 not yet, else 0 failed, 1 ok
  std::vector<int> sentStatus(plan.documents.size(), 0);
  const auto send = [&](int index) {
    if (sent[index] < 0) {
      // Media handed to a root installer must lie in the folder only root can reach.
      const bool ok = rootReady && k.deployTarnUpdate(root, *plan.documents[index].sent);
      sent[index] = ok ? 1 : 0;
      sentStatus[index] =
          rootReady ? Tarn::TarnPIMWrapper::operationOutcome().lastStatus.load() : 0;
    }
    return sent[index] == 1;
  };
  bool allOk = true;
  for (const updater::TarnInstallStep& step : plan.steps) {
    Tarn::ProductUpdate* update = step.update;
    const std::string name = updater::TarnDisplayName(*update);
    k.Info("*** Installing (%s) ...", name.c_str());
    updater::PrintLine("*** Installing (" + name + ") ...");
    bool ok = false;
    if (step.document < 0) {
      k.Error("", "The media of a dependency of (%s) were not downloaded; it is not installed.",
              name.c_str());
    } else {
      ok = send(step.document);
      if (!ok && step.fallback >= 0) ok = send(step.fallback);
    }
    if (ok) {
      k.installedTarnUpdates.insert(update);
      k.runRecord.setResult("Tarn", name, "installed");
    } else {
      k.failedTarnUpdates[update] = true;
      allOk = false;
      if (step.document < 0) {
        k.runRecord.setResult("Tarn", name, "install-failed",
                              "the media of a dependency were not downloaded");
      } else {
        // The first failure is the code: the update's own document's, before any fallback.
        k.runRecord.setResult("Tarn", name, "install-failed", sentStatus[step.document]);
      }
    }
    ReportInstall(k, name, ok);
  }
  // The media go once every deployment that names them is done.
  if (rootReady) {
    for (Tarn::ProductUpdate* update : updater::InDisplayOrder(k.installedTarnUpdates)) {
      const std::string folder = updater::TarnMediaFolderName(*update);
      if (!k.tarnRoot.remove(folder)) {
        k.Warn("", "Failed to delete Tarn update media post deployment (%s) ...",
               (root + "/" + folder).c_str());
      }
    }
  }
  return allOk;
}

}  // namespace

bool Kestrunner::installUpdates() {
  const updater::OperationTrace trace(*this, "installUpdates");
  bool somethingFailed = false;
  // A failed self-update stops the channel installs, which may need the new library; the Tarn
  // installs never use it and still run.
  bool channelInstallsStopped = false;
  if (quellixPresent && !InstallOfferedSelfUpdate(*this)) {
    somethingFailed = true;
    channelInstallsStopped = true;
  }
  // A self-update may have found Quellix gone; the channel installs follow what is loaded now.
  if (quellixPresent && !channelInstallsStopped && !InstallChannelUpdates(*this)) {
    somethingFailed = true;
  }
  if (!downloadedTarnUpdates.empty() && !InstallTarnUpdates(*this)) somethingFailed = true;

  if (!downloadedChannelUpdates.empty() || !downloadedTarnUpdates.empty()) {
    if (!somethingFailed) {
      Info("All Updates installed successfully ...");
      updater::PrintLine("All Updates installed successfully ...");
    } else {
      Error("", "Some Updates failed to install ...");
      updater::PrintLine("Some Updates failed to install ...");
    }
  } else {
    Info("No new Updates to be installed ...");
    updater::PrintLine("No new Updates to be installed ...");
  }
  updater::PrintLine(updater::kStarLine);
  // A failed self-update fails the run as it always did, after the installs that could still run.
  return !channelInstallsStopped;
}

namespace {

// The Pellum/Lectra path: loads the helper, checks, and installs (or, asked to download, skips)
// its updates; what it gives to the run's outcome.
updater::PdfPathResult RunPellumPath(Kestrunner& k, int actionMode) {
  updater::PdfPathResult pdf;
  if (!k.pellumEnabled && !k.lectraEnabled) {
    // A path that could not even tell what is installed failed its check (see
    // populatePDFProductFilters); otherwise it took no part in the run.
    const bool checkFailed = k.runRecord.path("PellumLectra").state == "check-failed";
    pdf = {checkFailed ? 1 : 0, 1, false};
  } else if (!k.initPellumUpdateHelper()) {
    int translated = 1;
    feyda::IsRunningTranslated(translated);
    if (translated == 2) {
      for (const char* line : {updater::kStarLine,
                               "Pellum update is currently not supported on Apple Silicon "
                               "devices",
                               updater::kStarLine}) {
        k.Info("%s", line);
        updater::PrintLine(line);
      }
      k.runRecord.setPath("PellumLectra", "unavailable",
                          "Pellum update is not supported on Apple silicon");
      pdf = {0, 0, true};
    } else {
      pdf = {1, 1, false};
    }
  } else if (!k.doCFUForPellum()) {
    k.runRecord.setPath("PellumLectra", "check-failed", "the Pellum/Lectra check failed");
    pdf = {1, 1, false};
  } else {
    k.runRecord.setPath("PellumLectra", "checked");
    pdf = {0, 1, false};
    if (actionMode == kActionDownload && !k.pdfUpdates.empty()) {
      const char* skip =
          "Download action is not supported for Pellum/Lectra. Skipping download of updates "
          "for Pellum/Lectra";
      k.Info("%s", skip);
      updater::PrintLine(skip);
      for (const auto& update : k.pdfUpdates) {
        k.runRecord.setResult("PellumLectra", update.second, "skipped", skip);
      }
    } else if (actionMode == kActionInstall && !k.pdfUpdates.empty()) {
      k.installUpdatesForPellum();
      for (const auto& failed : k.failedPDFUpdates) {
        if (failed.second) pdf.outcome = 2;
      }
    }
  }
  return pdf;
}

// The channel and Tarn path: initialize, check, download and (when asked) install; how it went.
// A path it never got to noting is noted as stopped by an earlier step.
updater::OtherPathResult RunChannelAndTarnPath(Kestrunner& k, int actionMode) {
  bool listOnly = actionMode == kActionList;
  const bool ok = k.initialize() && k.doCFU() && k.downloadUpdates(listOnly) &&
                  (listOnly || actionMode != kActionInstall || k.installUpdates());
  // A path the run never got to noting was stopped by an earlier step: it is not checked,
  // and the report must not read as if it found nothing.
  for (const char* path : {"Quellix", "SelfUpdate", "Tarn"}) {
    if (k.runRecord.paths.count(path) == 0) {
      k.runRecord.setPath(path, ok ? "checked" : "check-failed",
                          ok ? "" : "the run stopped before this path's check (see the log)");
    }
  }
  const bool checkFailed = k.runRecord.path("Quellix").state == "check-failed" ||
                           k.runRecord.path("Tarn").state == "check-failed";
  updater::OtherPathResult other = updater::OtherPathResult::Succeeded;
  if (!ok || checkFailed) {
    other = updater::OtherPathResult::StepFailed;
  } else if (!k.failedChannelUpdates.empty() || !k.failedTarnUpdates.empty()) {
    other = updater::OtherPathResult::UpdatesFailed;
  }
  return other;
}

}  // namespace

int Kestrunner::applyUpdates(int& actionMode) {
  int result = 0;
  {
    // The trace ends with the work, before the closing star line.
    const updater::OperationTrace trace(*this, "applyUpdates");
    StderrSilencer silenced(*this);
    const bool otherPathRuns = quellixChannelsEnabled || tarnProductsEnabled;
    // Resolved while no library has started a thread of its own.
    if (otherPathRuns) resolveDownloadRoots();

    if (!quellixChannelsEnabled) {
      runRecord.setPath("Quellix", "filtered-out");
      runRecord.setPath("SelfUpdate", "filtered-out");
    }
    if (!tarnProductsEnabled) runRecord.setPath("Tarn", "filtered-out");
    const updater::PdfPathResult pdf = RunPellumPath(*this, actionMode);
    if (otherPathRuns) {
      const updater::OtherPathResult other = RunChannelAndTarnPath(*this, actionMode);
      const bool pdfTookPart =
          pellumEnabled || lectraEnabled || runRecord.path("PellumLectra").state == "check-failed";
      result = updater::FoldUpdateOutcomes(pdf, pdfTookPart, other);
    } else {
      result = pdf.outcome;
    }
  }
  Info("%s", updater::kStarLine);
  return result;
}

// Collects the entries whose value is false. failedPDFUpdates is not consulted, as that path
// downloads nothing separately.
void Kestrunner::getFailedDownloads(std::set<std::string>& out) {
  const updater::OperationTrace trace(*this, "getFailedDownloads");
  // Whatever the caller's set held is dropped, so the answer is not mixed with an earlier one.
  out.clear();
  for (const auto& [id, installFailed] : failedChannelUpdates) {
    if (!installFailed) out.insert(id);
  }
  for (const auto& [update, installFailed] : failedTarnUpdates) {
    if (!installFailed) out.insert(updater::TarnResultName(*update));
  }
}

// The counterpart of getFailedDownloads: it takes the entries marked true, so no entry of the two
// shared maps appears in both answers.
void Kestrunner::getFailedInstalls(std::set<std::string>& out) {
  const updater::OperationTrace trace(*this, "getFailedInstalls");
  out.clear();
  for (const auto& [id, installFailed] : failedChannelUpdates) {
    if (installFailed) out.insert(id);
  }
  for (const auto& [update, installFailed] : failedTarnUpdates) {
    if (installFailed) out.insert(updater::TarnResultName(*update));
  }
  // This map carries a flag as well, and an entry marked false is not a failure.
  for (const auto& [name, failed] : failedPDFUpdates) {
    if (failed) out.insert(name);
  }
}

// The three kinds share one set of names, so equal names appear once. A self-update is included,
// since installSelfUpdate adds it to the channel list.
void Kestrunner::getSuccessfulInstalls(std::set<std::string>& out) {
  const updater::OperationTrace trace(*this, "getSuccessfulInstalls");
  out.clear();
  out.insert(installedChannelUpdates.begin(), installedChannelUpdates.end());
  for (const Tarn::ProductUpdate* update : installedTarnUpdates) {
    out.insert(updater::TarnResultName(*update));
  }
  out.insert(installedPDFUpdates.begin(), installedPDFUpdates.end());
}
