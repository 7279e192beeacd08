#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/marlo_config.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/native_library.h"
#include "updater/action_mode.h"
#include "updater/download_root.h"
#include "updater/quellix_api.h"
#include "updater/run_record.h"

#include "tarn/ostle_wrapper.h"
#include "tarn/product_update.h"
#include "tarn/tarn_pim_wrapper.h"

// Entry points of the PellumUpdateHelper library (C calling convention; NUL-terminated UTF-8).
// The newer interface takes the proxy credentials; the older one does not.
typedef int (*PellumHelperCheckFn)(const char* bundleId, const char* action);
typedef int (*PellumHelperCheckWithProxyFn)(const char* bundleId, const char* action,
                                            const char* proxyUserName, const char* proxyPassword);

// The client identifier Kestrun presents to the Tarn libraries and the catalog service.
constexpr char kKestrunClientId[] = "KSR_4_0_2";

// The default address of the Vyre product catalog (the setting KESTRUN_VYRE_CATALOG_URL), before
// the Marlo redirections apply.
extern const char kDefaultVyreCatalogUrl[];

// The update channel of the updater's own self-update.
constexpr char kSelfUpdateChannel[] = "CorvaneApplicationManager-1.0";

// A checked copy of the downloaded self-update image in a folder of root's alone, and the mount
// point made for it; both are removed when it goes.
struct SelfUpdateImage {
  std::string path;         // the copy
  std::string copyFolder;   // the folder of root's alone that holds it
  std::string mountFolder;  // the mount point, once made
  SelfUpdateImage() = default;
  SelfUpdateImage(const SelfUpdateImage&) = delete;
  SelfUpdateImage& operator=(const SelfUpdateImage&) = delete;
  ~SelfUpdateImage();
};

// Kestrunner carries one run's update work: it owns the loaded Quellix and PellumUpdateHelper
// libraries with their entry points, the proxy credentials, every filter and result set of the
// run, the Ostle and TarnPIM wrappers and the address of the Vyre product catalog.
//
// One Kestrunner exists per run, created by the update run after the single-instance lock is
// taken and destroyed after it is released. It is used from the main thread only; the libraries
// it loads may call back on threads of their own (see showUIAlertCallback).
//
// Every operation logs "Entering <name>." and "Exiting <name>." at DEBUG through the object itself.
class Kestrunner final : public feyda::Logger {
 public:
  // Builds the object with the proxy credentials of the command line (empty when none). Nothing
  // is loaded; the wrappers are constructed empty.
  Kestrunner(const std::string& proxyUserName, const std::string& proxyPassword);
  // Terminates the Ostle session, terminates and unloads Quellix and unloads the Pellum helper,
  // each only when it was loaded.
  ~Kestrunner();
  Kestrunner(const Kestrunner&) = delete;
  Kestrunner& operator=(const Kestrunner&) = delete;

  // --- Initialization -------------------------------------------------------------------------

  // Loads Quellix (lifting the administrator's suppression for the time of QLXInitialize),
  // resolves the Vyre catalog address through the Marlo redirections and the updater override
  // file, and initializes the TarnPIM wrapper. A missing Quellix library is not a failure
  // (`quellixPresent` becomes false), nor is a missing TarnPIM (the Tarn path is then
  // `unavailable`). False when a library that is there cannot be used, with the path noted
  // `check-failed` in the run record. Called again after a self-update has replaced Quellix.
  bool initialize();
  // Resolves the Quellix entry points (QLX_ENTRY_POINTS) in order, stopping at the first missing
  // one; those found before it stay set. False, logged, when one is missing.
  bool _loadQuellixFunctionPointers();
  // The alert callback registered with Quellix: answers 3 to every alert and shows nothing.
  // Quellix may call it on any thread; it logs through a logger of its own.
  static int showUIAlertCallback(const char* displayLanguage, int uiType, void* reserved,
                                 int* outAnswer);

  // --- Filters and the check for updates ------------------------------------------------------

  // Takes the Pellum ("PLMP") and Lectra ("LCT") entries out of `productList` and switches those
  // paths on; true when such an entry was found. A path switched off is noted in the run record
  // as filtered out, not installed, or not checked (its installed version could not be told).
  bool populatePDFProductFilters(const std::string& channelList, std::string& productList,
                                 const std::string& listSeparator,
                                 const std::string& versionSeparator);
  // Fills `channelFilter` from the command line's channel list; always true.
  bool populateChannelFilterSet(const std::string& channelList, const std::string& separator);
  // Fills `productVersionFilter` (product code -> base versions) from the product list; always
  // true.
  bool populateProductVersionFilter(const std::string& productList,
                                    const std::string& listSeparator,
                                    const std::string& versionSeparator);
  // Switch the channel path or the Tarn path off for the run.
  void disableQuellixChannels();
  void disableTarnProducts();
  // The channel rule of the command-line filters for one channel update: true when it is left out.
  bool isExcludedByCommandLine(const std::string& channelId,
                               const std::set<std::string>& recommendedChannels);
  // Fills `installedChannels` from Quellix; false, logged, when Quellix cannot tell them or its
  // answer cannot be read.
  bool readInstalledChannels();
  // Hands the proxy credentials to Quellix; false, logged, when Quellix refuses them.
  bool setProxyInfo();
  // The Quellix check for updates (updater::RunQuellixOperation). True when it ended well or
  // Quellix is not installed; false when it did not, with the reason noted for the Quellix and
  // self-update paths.
  bool doCFU();

  // --- Downloads ------------------------------------------------------------------------------

  // Works out the applicable channel and Tarn updates (updater::PlanTarnDownloads), shows them
  // and, unless `listOnly`, downloads them. Sets `listOnly` when nothing applies. False when the
  // applicable updates could not be found (the path is noted check-failed) or a download failed
  // (each failure is recorded); downloaded updates are kept in the result sets either way.
  bool downloadUpdates(bool& listOnly);
  // Deletes everything under the Tarn download root that is not the media of a queued update;
  // false when something could not be listed or deleted (the rest is still deleted).
  bool cleanupObsoleteMedia(const std::string& root);
  // Downloads one Tarn update's media below `root`; false, with the job's failing status in
  // `outStatus`, when it fails.
  bool downloadTarnUpdate(const std::string& root, Tarn::ProductUpdate& update, int& outStatus);
  // The Tarn media root, "/Library/Application Support/Corvane/Kestrun/Downloads" (root's alone);
  // false when the local Application Support folder cannot be found.
  bool getTarnDownloadRoot(std::string& outRoot);

  // --- Installs and the run's outcome ---------------------------------------------------------

  // Runs the Pellum/Lectra path and the channel and Tarn path for `actionMode` (an ActionMode);
  // returns the outcome 0, 1 or 2.
  int applyUpdates(int& actionMode);
  // Installs the offered self-update, then checks and downloads again with the new library; false
  // when any step fails (the run's Tarn work can still go on: see installUpdates).
  bool installSelfUpdate();
  // Installs the self-update first, then the downloaded channel and Tarn updates. A failed
  // self-update stops the channel installs (they may need the new library) but not the Tarn ones,
  // and makes the result false; failed installs of single updates are recorded, not returned.
  bool installUpdates();
  // Notes that the Quellix check (and with it the self-update's) could not finish, and why.
  void noteQuellixCheckFailed(const std::string& reason);
  // Deploys one Tarn update whose media lie below `root` through TarnPIM: a driver product with
  // its dependencies' media, any other record alone. False when TarnPIM reports a failure (its
  // status is the wrapper's last outcome) or a driver has no entry in `latestTarnUpdates`.
  bool deployTarnUpdate(const std::string& root, Tarn::ProductUpdate& update);
  // The folder under which Quellix keeps downloaded updates (the self-update image among them);
  // false, logged, when no base folder for it was found.
  bool getUpdaterDownloadRoot(std::string& outRoot);
  // The run's result lists for the summary, each replacing `out`: the updates that failed to
  // download, those that failed to install, and those installed (channel ids, Tarn result names
  // and Pellum/Lectra texts).
  void getFailedDownloads(std::set<std::string>& out);
  void getFailedInstalls(std::set<std::string>& out);
  void getSuccessfulInstalls(std::set<std::string>& out);

  // --- Error codes, preferences, notification, self-update installer --------------------------

  // Explains a Quellix error code in the log.
  void handleQLXErrorCodeLogging(int errorCode);
  // The administrator preference file of the updater; false, logged, when the maker's folder
  // cannot be found.
  bool getAdminPrefsPath(std::string& outPath);
  // Lifts an administrator's suppression ("1") for the time of QLXInitialize. `outBackupPath` is
  // the backup to restore from, empty when nothing was changed. False, logged, when the file is
  // there but cannot be read as XML, backed up or changed (a failed change is undone).
  bool suppressPreference(std::string& outBackupPath);
  // Puts the preference file back from `backupPath` in one rename; false, logged, with the
  // backup left for the next run to restore, when that fails.
  bool restorePreference(const std::string& backupPath);
  // Tells the maker's update notifier that updates were installed.
  void postUpdateNotification();
  // Copies the downloaded self-update image at `imagePath` into a folder of root's alone and has
  // it checked; true with `outImage` holding the checked copy. False, with the failed step
  // logged, otherwise; an image that failed its check is removed so that the next run downloads
  // it afresh. Unloads nothing: a failure leaves the run's libraries as they were.
  bool checkSelfUpdateImage(const std::string& imagePath, SelfUpdateImage& outImage);
  // Mounts the checked image, checks the installer `executableName` inside it and that the image
  // carries `offeredVersion`, and runs it; true when it ran and exited with 0. False, with the
  // failed step logged, otherwise: an image of another version (a genuine older one put in place
  // of the download) is never installed. The libraries the installer replaces must be unloaded
  // first.
  bool launchSelfUpdateInstaller(SelfUpdateImage& checked, const std::string& executableName,
                                 const std::string& offeredVersion);

  // --- Pellum and Lectra ----------------------------------------------------------------------

  // Loads the Pellum helper library (only from a place root controls) and resolves its two entry
  // points; false, with the path noted unavailable or check-failed, when it cannot be used.
  bool initPellumUpdateHelper();
  // Refills `pdfUpdates` from the helper's check; false when the check failed.
  bool doCFUForPellum();
  // Installs every entry of `pdfUpdates`; always true.
  bool installUpdatesForPellum();

  // --- State of the run -------------------------------------------------------------------------
  // In the order the object has always declared them, grouped by what they hold.

  // The libraries and the proxy credentials.
  feyda::NativeLibrary quellixLibrary;
  feyda::NativeLibrary pellumHelperLibrary;
  std::string proxyUserName;
  std::string proxyPassword;

  // Channel results: the Quellix updates downloaded, installed and failed, and the self-update.
  std::set<std::string> downloadedChannelUpdates;
  std::set<std::string> installedChannelUpdates;
  // false: the download failed; true: the install failed.
  std::map<std::string, bool> failedChannelUpdates;
  std::string selfUpdateVersion;
  std::string selfUpdateFileName;
  std::string selfUpdateExecutableName;

  // What the run looks at: the channels, the filters and the installed channels.
  // Channel ids that are never processed.
  std::set<std::string> unsupportedChannels;
  std::set<std::string> channelFilter;
  std::set<std::string> installedChannels;
  // Channel id -> installed version, where Quellix tells it (for the run report).
  std::map<std::string, std::string> installedChannelVersions;
  // Product code -> requested base versions (empty: every version).
  std::map<std::string, std::set<std::string>> productVersionFilter;

  // Tarn results: the applicable updates, then those queued, downloaded, installed and failed.
  // Applicable Tarn updates: driver product -> its dependencies.
  Tarn::DriverUpdateMap latestTarnUpdates;
  // Records owned by the Ostle wrapper, valid until its terminate.
  std::set<Tarn::ProductUpdate*> tarnDownloads;
  std::set<Tarn::ProductUpdate*> downloadedTarnUpdates;
  std::set<Tarn::ProductUpdate*> installedTarnUpdates;
  // true: the install failed; false: the download failed.
  std::map<Tarn::ProductUpdate*, bool> failedTarnUpdates;

  // Pellum and Lectra results, and the Pellum helper's entry points.
  std::set<std::string> installedPDFUpdates;
  // Bundle identifier -> display text, ordered by bundle identifier.
  std::map<std::string, std::string> pdfUpdates;
  // Display text -> true when the install failed.
  std::map<std::string, bool> failedPDFUpdates;
  PellumHelperCheckFn helperCheck = nullptr;
  PellumHelperCheckWithProxyFn helperCheckWithProxy = nullptr;

  // The Quellix entry points, null until resolved (QLX_ENTRY_POINTS).
#define KESTRUN_QUELLIX_SLOT(name) name##Fn name = nullptr;
  QLX_ENTRY_POINTS(KESTRUN_QUELLIX_SLOT)
#undef KESTRUN_QUELLIX_SLOT

  // The Tarn wrappers and the catalog's address.
  Tarn::TarnPIMWrapper tarnPIM;
  Tarn::OstleWrapper ostle;
  std::string vyreUrl;

  // What the report tells beyond the result sets.
  // What the run did with each update it saw (for the run report).
  updater::RunRecord runRecord;
  // What the run found of the Marlo configuration (for the run report).
  MarloConfig::Outcome marloOutcome = MarloConfig::Outcome::kAbsent;
  std::string marloRejectionReason;

  // Which paths run, and what this Mac has of them.
  bool quellixChannelsEnabled = true;
  bool tarnProductsEnabled = true;
  bool pellumEnabled = true;
  bool lectraEnabled = false;
  bool quellixPresent = true;
  // TarnPIM is on this Mac (false: neither its library nor TarnSetup is there).
  bool tarnPresent = true;
  // The descriptor through which the run holds the machine's instance lock (-1: none). The
  // self-update installer inherits it, so that a run killed while the installer runs leaves the
  // lock held until the installer ends, and no next run cleans up from under it.
  int instanceLockFd = -1;
  bool vyreOverrideFound = false;

  // --- Download roots ----------------------------------------------------------------------------

  // Resolves both download roots and builds the installed-apps inventory, once, before any library
  // job starts: the lookups switch the effective user to the console user, which no library
  // thread may run under.
  void resolveDownloadRoots();
  bool downloadRootsResolved = false;
  bool tarnDownloadRootFound = false;
  std::string tarnDownloadRoot;
  // Where earlier versions kept Tarn media (below the console user's home), cleaned only.
  std::string legacyTarnDownloadRoot;
  std::string tarnDownloadHome;  // the home folder the legacy root lies in
  bool updaterDownloadRootFound = false;
  std::string updaterDownloadRoot;
  // The Tarn download root, open without following links while Tarn media are handled.
  updater::DownloadRoot tarnRoot;
};
