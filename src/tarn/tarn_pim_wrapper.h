#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "feyda/log_core/logger.h"
#include "feyda/utils/native_library.h"
#include "tarn/product_update.h"
#include "tarn/tarnpim_api.h"

namespace Tarn {

// The outcome of the TarnPIM job that is running, shared by every wrapper operation and the
// progress callback, which the library calls on a thread of its own. One instance per process.
// The callback writes `lastStatus` before `outcome`; the caller's thread reads `lastStatus` only
// after it has seen `outcome` change.
struct OperationOutcome {
  std::atomic<bool> busy{false};       // a download is running
  std::atomic<int32_t> outcome{0};     // 0 running (or not started), 1 succeeded, 2 failed
  std::atomic<int32_t> lastStatus{0};  // the last status of a library call or a report
  // When the library last reported anything (steady clock, milliseconds), for the no-progress
  // limit of a running job.
  std::atomic<int64_t> lastReportMs{0};
};

// TarnPIMWrapper loads the TarnPIM library from the TarnBox folder, describes each job (a media
// download or a deployment) to it as a DriverInfo document, starts the job and waits for the
// progress callback to report its end; it can cancel a running job. Deployments go to the
// library, or to the TarnSetup process (IPCInterface) when the installed library is 5.9.0 or
// newer. Each job opens its own library session and closes it before returning.
//
// Owned by the updater object; used by one thread at a time. Operations report failure by their
// result and log their own context; nothing throws.
class TarnPIMWrapper : public feyda::Logger {
 public:
  // How long the end of a cancelled job is awaited before the cancel counts as failed.
  static constexpr int kCancelWaitMs = 120000;

  explicit TarnPIMWrapper(int cancelWaitMs = kCancelWaitMs);
  // Ends any session and unloads the library.
  ~TarnPIMWrapper();
  TarnPIMWrapper(const TarnPIMWrapper&) = delete;
  TarnPIMWrapper& operator=(const TarnPIMWrapper&) = delete;

  // Finds TarnBox/Setup and TarnBox/TarnPIM.dylib in the CVDC folder, loads the library (only
  // from a place that root alone can change) and resolves its six entry points. True at once
  // when already loaded with a session open. On failure the entry points stay unresolved and
  // loadFailure() says why: `missing` when neither file is there (TarnPIM is not on this Mac).
  bool initialize();
  struct LoadFailure {
    bool missing = false;
    std::string reason;  // one line, empty after a successful initialize
  };
  const LoadFailure& loadFailure() const { return loadFailure_; }

  void setProxyCredentials(const std::string& userName, const std::string& password);
  void setClientId(const std::string& id);

  // Opens a library session into `sessionId`; false when the library refuses.
  bool createSession();
  // Closes the session when one is open, and clears `sessionId`.
  void terminateSession();

  // Downloads the media of one update into `esdDirectory` and waits for the job's end. False
  // when the library is not ready, another download runs, or the job fails (it is then
  // cancelled).
  bool downloadProduct(const std::string& sapCode, const std::string& baseVersion,
                       const std::string& codexVersion, const std::string& buildVersion,
                       const std::string& esdDirectory, const std::string& installLanguage,
                       const std::string& platform, const std::string& buildGuid);

  // Cancels the running job and waits (at most the cancel wait) for its end. False when no
  // session is open (no control call is made), the library refuses, or the end is a failure or
  // does not come in time.
  bool cancelOperation();
  // Sends one control action to the library for the open session; true when it was accepted.
  bool sendControlMessage(int action);

  // Installs through the library's install entry point and waits for the end; the result is in
  // the process-wide outcome. A failed install is cancelled, and its own failure status stays
  // the result.
  void installWithLibrary(const std::string& deploymentDocument);

  // Deploys one update that is not a driver product from its media folder. True when the install
  // ended with status 0 or 130.
  bool deployProduct(const std::string& sapCode, const std::string& baseVersion,
                     const std::string& codexVersion, const std::string& buildVersion,
                     const std::string& platform, const std::string& esdDirectory,
                     const std::string& installLanguage, bool skipConflictingProcessChecks,
                     const std::string& installDir);

  // Deploys a driver product with its dependencies (its entry of the driver-update map), each
  // from its media folder under `downloadRoot`. True as for deployProduct.
  bool deployDriverProduct(const std::string& downloadRoot, const ProductUpdate& driverProduct,
                           const std::vector<ProductUpdate*>& dependencies,
                           const std::string& installLanguage, bool skipConflictingProcessChecks);

  // Reads the three error values of an errorData document into the error fields; nothing for an
  // empty text or one that is not XML.
  void parseErrorData(const std::string& errorDataXml);

  // Ends any session and unloads the library.
  void unload();

  // The process-wide job outcome.
  static OperationOutcome& operationOutcome();

  // The callbacks handed to the library; either may run on a library thread.
  static void progressCallback(const ProgressInfo* info);
  static int logCallback(int level, const char* tagA, const void* unusedA, const void* unusedB,
                         const char* tagB, const char* format, ...);

  // The documents the jobs send, built with the wrapper's credentials and client identifier.
  // False when the document cannot be built.
  bool buildDownloadDocument(const std::string& sapCode, const std::string& baseVersion,
                             const std::string& codexVersion, const std::string& buildVersion,
                             const std::string& esdDirectory, const std::string& installLanguage,
                             const std::string& platform, const std::string& buildGuid,
                             std::string& out) const;
  bool buildDeploymentDocument(const std::string& sapCode, const std::string& baseVersion,
                               const std::string& codexVersion, const std::string& buildVersion,
                               const std::string& platform, const std::string& esdDirectory,
                               const std::string& installLanguage,
                               bool skipConflictingProcessChecks, const std::string& installDir,
                               std::string& out) const;
  bool buildDriverDeploymentDocument(const std::string& downloadRoot,
                                     const ProductUpdate& driverProduct,
                                     const std::vector<ProductUpdate*>& dependencies,
                                     const std::string& installLanguage,
                                     bool skipConflictingProcessChecks, std::string& out) const;
  std::string buildControlDocument() const;

  const std::string& getSessionId() const { return sessionId; }
  const std::string& getSetupPath() const { return setupPath; }
  const std::string& getLibraryPath() const { return libraryPath; }
  const std::string& getErrorSubcodeDetails() const { return errorSubcodeDetails; }
  const std::string& getErrorProductId() const { return errorProductId; }
  const std::string& getErrorProductVersion() const { return errorProductVersion; }
  bool isLoaded() const { return library.IsLoaded(); }

 private:
  LoadFailure loadFailure_;
  // Reports that the DriverInfo document of a job could not be formed: the job has failed.
  void documentNotFormed(const std::string& sapCode, const std::string& codexVersion);
  // The deployment tail shared by both deploy operations: routes by the library's version and
  // reports the result.
  bool deploy(const std::string& document, const std::string& sapCode,
              const std::string& codexVersion);
  // True when the library at `libraryPath` is 5.9.0 or newer.
  bool routesToSetup() const;
  // Waits for the process-wide outcome to leave 0; without a limit when `limitMs` is negative.
  // False when the limit passed first.
  // Waits for the job's end: at most `limitMs`, or, for a negative limit, until the library has
  // reported nothing for feyda::kNoProgressLimitSeconds. False when the wait ran out.
  static bool waitForOutcome(int limitMs);
  // Waits for a started job's end; one that shows no progress for the limit is logged as given
  // up and counts as failed (the caller then cancels it as after any failure).
  void waitForJob(const char* what);

  feyda::NativeLibrary library;
  std::string sessionId;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string clientId;
  std::string errorSubcodeDetails;
  std::string errorProductId;
  std::string errorProductVersion;
  std::string setupPath;
  std::string libraryPath;
  tarnpimCreateSession_t tarnpimCreateSession = nullptr;
  tarnpimDownloadProduct_t tarnpimDownloadProduct = nullptr;
  tarnpimGetProductInstallStatus_t tarnpimGetProductInstallStatus = nullptr;
  tarnpimInstallProduct_t tarnpimInstallProduct = nullptr;
  tarnpimControlProgress_t tarnpimControlProgress = nullptr;
  tarnpimTerminateSession_t tarnpimTerminateSession = nullptr;

  int cancelWaitMs_;
};

// The media folder of an update under `downloadRoot`: root/SAPCode_BuildVersion_Platform, with
// CodexVersion in place of an empty BuildVersion.
std::string EsdDirectoryFor(const std::string& downloadRoot, const ProductUpdate& update);

}  // namespace Tarn
