#include "frontend/update_run.h"

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "feyda/log_core/logger.h"
#include "frontend/semaphore_lock.h"
#include "updater/kestrunner.h"
#include "updater/leftovers.h"
#include "updater/run_output.h"
#include "updater/update_filters.h"

namespace {

// The machine-wide lock of Kestrun: a file lock in Kestrun's own folder, which only root can
// change (/private/var/run is writable by the daemon group on a Mac, and a user who could plant or
// fill the lock's place could stop every run). The semaphore
// set that older versions use (project 0x43B3F7, one holder, keyed on "/tmp") is taken as well
// where it can be had, so that an older Kestrun started meanwhile sees this run and stops. It
// is never asked whether someone holds it: older versions make it with mode 0666, which any
// user may hold for ever, so a set of theirs is removed and made anew as root's alone, and only
// the file lock turns a run away. A user who fills the system's semaphore table cannot stop a
// run through it either.
constexpr char kLockFile[] = "/Library/Application Support/Corvane/Kestrun/Kestrun.lock";
constexpr int kLockProjectId = 4436983;
constexpr int kLockHolders = 1;
constexpr int kLockKeyOnTmp = 0;

void PrintSummaryList(feyda::Logger& log, const char* heading,
                      const std::set<std::string>& entries) {
  if (entries.empty()) return;
  log.Info("%s", heading);
  std::printf("%s\n", heading);
  for (const std::string& entry : entries) {
    log.Info("\t\t(%s)", entry.c_str());
    std::printf("\t\t(%s)\n", entry.c_str());
  }
  log.Info("%s", updater::kStarLine);
  std::printf("%s\n", updater::kStarLine);
  std::fflush(stdout);
}

}  // namespace

int runUpdates(const UpdateRunRequest& request,
               const std::function<void(RunReport&)>& finishReport) {
  feyda::Logger log = feyda::KestrunLogger();
  auto lock = std::make_unique<CVNFileLock>(kLockFile);
  auto olderLock = std::make_unique<CVNSemaphoreLock>(kLockProjectId, kLockHolders, kLockKeyOnTmp);
  // A run turned away writes no report (the running one's stays) and says so on stderr too, so
  // that the MDM's own record shows why.
  const auto turnedAway = [&log](const char* why) {
    log.Error("", "%s", why);
    std::fprintf(stderr, "%s\n", why);
    return 1;
  };
  if (lock->IsLocked()) {
    return turnedAway("Another instance of Kestrun is already running.");
  }
  if (!lock->Lock()) {
    // A second run that started at the same moment may have taken it between the two calls.
    const bool taken = lock->IsLocked();
    if (!taken && !lock->refusal().empty()) log.Error("", "%s", lock->refusal().c_str());
    return turnedAway(taken ? "Another instance of Kestrun is already running."
                            : "Failed to acquire the Kestrun lock.");
  }
  olderLock->Lock();  // best effort, for older versions only
  RunReport report;
  report.action = ActionName(request.actionMode);
  report.channelIds = request.channelIds;
  report.productVersions = request.productVersions;
  report.proxyCredentialsGiven = !request.proxyUserName.empty();
  // From here on the report says a run started, whatever ends it.
  if (finishReport) {
    report.state = "running";
    finishReport(report);
  }
  // What a killed run left half done is mended now, while no other Kestrun can be using it.
  updater::CleanUpAfterInterruptedRun(log);

  auto updater = std::make_unique<Kestrunner>(request.proxyUserName, request.proxyPassword);
  updater->instanceLockFd = lock->fd();
  const std::string& channels = request.channelIds;
  std::string products = request.productVersions;
  const bool pdfEntryFound = updater->populatePDFProductFilters(channels, products, ",", "#");
  updater->populateChannelFilterSet(channels, ",");
  updater->populateProductVersionFilter(products, ",", "#");
  const updater::PathSwitches paths =
      updater::ChoosePathSwitches(channels, products, pdfEntryFound);
  if (paths.disableTarnProducts) updater->disableTarnProducts();
  if (paths.disableQuellixChannels) updater->disableQuellixChannels();

  int actionMode = request.actionMode;
  const int code = updater->applyUpdates(actionMode);

  std::set<std::string> entries;
  updater->getFailedDownloads(entries);
  PrintSummaryList(log, "Following Updates failed to Download :", entries);
  updater->getFailedInstalls(entries);
  PrintSummaryList(log, "Following Updates failed to Install :", entries);
  updater->getSuccessfulInstalls(entries);
  PrintSummaryList(log, "Following Updates were successfully installed :", entries);

  if (finishReport) {
    report.state = "finished";
    report.returnCode = code;
    switch (updater->marloOutcome) {
      case MarloConfig::Outcome::kApplied:
        report.marlo = "applied";
        break;
      case MarloConfig::Outcome::kRejected:
        report.marlo = "rejected";
        report.marloReason = updater->marloRejectionReason;
        break;
      default:
        report.marlo = "absent";
    }
    report.items = updater->runRecord.items;
    report.pendingCount = updater->runRecord.pendingCount();
    report.outcome = updater::DecideRunOutcome(updater->runRecord);
    for (const char* path : updater::kRunPaths) report.paths[path] = updater->runRecord.path(path);
    finishReport(report);
  }

  if (!lock->Unlock()) log.Warn("", "Failed to release Kestrun lock.");
  olderLock->Unlock();
  updater.reset();
  olderLock.reset();
  lock.reset();
  return code;
}
