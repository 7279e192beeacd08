#pragma once

// The C interface of the maker's Quellix updater core library. Kestrun loads the library at run
// time and resolves every entry point below by name; the substitute library of the simulated Mac
// implements the same declarations. Every entry point returns an int that is non-zero on success;
// errors come back through an int out-parameter, 0 meaning none.
//
// Strings passed in are caller-owned NUL-terminated UTF-8. Strings handed out (documents, ids,
// texts) belong to the library: the caller never frees them, and they stay valid until the next
// call of the same entry point.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Operations that QLXGetprogress reports on.
enum QLXOperation {
  QLXOperationCheck = 1,
  QLXOperationDownload = 2,
  QLXOperationInstall = 3,
};

// Status values of QLXGetprogress that callers test.
enum QLXStatus {
  QLXStatusCheckRunning = 1,
  QLXStatusDownloadRunning = 2,
  QLXStatusInstallRunning = 3,
  QLXStatusCheckDone = 21,
  QLXStatusDownloadDone = 22,
  QLXStatusInstallDone = 23,
  QLXStatusInstallConflict = 45,
  QLXStatusInstallNeedsReboot = 46,
  QLXStatusInstallRebootTryAgain = 47,
  QLXStatusInstallSelfUpdateError = 49,
  QLXStatusInstallAuthorizationCancelled = 91,
  QLXStatusInstallWaitOnSignalToLaunchBootStrapper = 101,
};

// Error codes with a meaning of their own to the caller (the rest are explained in the log).
enum QLXError {
  QLXErrorNone = 0,
  QLXErrorBusy = 12,
  QLXErrorBusyAgain = 14,
  QLXErrorProxyCredentialsRequired = 214,
};

// QLXUserAction actions.
enum QLXAction {
  QLXActionCancel = 1,
};

// The progress record that the caller owns and passes to QLXGetprogress: 48 bytes. Before each
// call the caller zeroes bytes 32 to 47; afterwards bytes 40 to 47 hold a pointer to the text of
// the current error code (or null). Bytes 0 to 31 belong to the library.
typedef struct QLXProgressRecord {
  unsigned char reserved[32];
  uint64_t reserved2;
  const char* errorCodeString;
} QLXProgressRecord;

// The alert callback: Quellix asks its host what to answer to an alert it would show. The host
// stores its answer in *outAnswer and returns 0.
typedef int (*QLXAlertCallback)(const char* displayLanguage, int uiType, void* reserved,
                                int* outAnswer);

// The 21 entry points, in the order Kestrun resolves them.
typedef int (*QLXInitializeFn)(int* outError, const char* updaterAppPath, const char* setupPath,
                               int reserved1, int reserved2, const char* reserved3, int reserved4,
                               const char* reserved5);
typedef int (*QLXGetLibVersionFn)(const char** outVersion);
typedef int (*RegisterAlertUIFn)(QLXAlertCallback callback);
typedef int (*QLXSetUserPreferencesFn)(int* outError, const char* preferencesXml);
typedef int (*QLXGetUserPreferencesFn)(int* outError, const char** outPreferencesXml);
typedef int (*QLXCheckForUpdatesFn)(int* outError);
typedef int (*QLXGetProxyInfoFn)(const char** outUserName, const char** outPassword);
typedef int (*QLXSetProxyInfoFn)(const char* userName, const char* password, int reserved);
typedef int (*QLXGetprogressFn)(int operation, int* outStatus, int* outError, int* outPercent,
                                const char** outCurrentId, QLXProgressRecord* record);
typedef int (*QLXUserActionFn)(int* outError, int action);
typedef int (*QLXSetViewedUpdatesFn)(int* outError, const char* const* updateIds);
typedef int (*QLXDownloadUpdatesFn)(int* outError, const char* const* updateIds, int reserved);
typedef int (*QLXInstallUpdatesFn)(int* outError, const char* const* updateIds, int reserved);
typedef int (*QLXGetAvailableUpdateStatusFn)(int* outError, const char** outUpdatesXml);
typedef int (*QLXGetInstalledUpdatesFn)(int* outError, const char** outUpdatesXml);
typedef int (*QLXGetInstalledChannelsFn)(int* outError, const char** outChannelsXml);
typedef int (*QLXTerminateFn)(void);
typedef int (*QLXIsSelfUpdateAvailableFn)(int* outAvailable);
typedef int (*QLXIsOptOutRequiredFn)(int* outRequired);
typedef int (*QLXSetOptOptionFn)(int option);
typedef int (*QLXGetUpdateInstallConflictInfoFn)(int* outError, const char** outConflictXml);

// The same entry points as functions, for the library that implements them.
int QLXInitialize(int* outError, const char* updaterAppPath, const char* setupPath, int reserved1,
                  int reserved2, const char* reserved3, int reserved4, const char* reserved5);
int QLXGetLibVersion(const char** outVersion);
int RegisterAlertUI(QLXAlertCallback callback);
int QLXSetUserPreferences(int* outError, const char* preferencesXml);
int QLXGetUserPreferences(int* outError, const char** outPreferencesXml);
int QLXCheckForUpdates(int* outError);
int QLXGetProxyInfo(const char** outUserName, const char** outPassword);
int QLXSetProxyInfo(const char* userName, const char* password, int reserved);
int QLXGetprogress(int operation, int* outStatus, int* outError, int* outPercent,
                   const char** outCurrentId, QLXProgressRecord* record);
int QLXUserAction(int* outError, int action);
int QLXSetViewedUpdates(int* outError, const char* const* updateIds);
int QLXDownloadUpdates(int* outError, const char* const* updateIds, int reserved);
int QLXInstallUpdates(int* outError, const char* const* updateIds, int reserved);
int QLXGetAvailableUpdateStatus(int* outError, const char** outUpdatesXml);
int QLXGetInstalledUpdates(int* outError, const char** outUpdatesXml);
int QLXGetInstalledChannels(int* outError, const char** outChannelsXml);
int QLXTerminate(void);
int QLXIsSelfUpdateAvailable(int* outAvailable);
int QLXIsOptOutRequired(int* outRequired);
int QLXSetOptOption(int option);
int QLXGetUpdateInstallConflictInfo(int* outError, const char** outConflictXml);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(QLXProgressRecord) == 48, "the progress record is 48 bytes");
static_assert(offsetof(QLXProgressRecord, errorCodeString) == 40,
              "the error-code text pointer sits in bytes 40 to 47");
#endif

// The entry points in resolution order, the one list that every use expands: X(name) for each,
// with name##Fn its type. A library lacking any of them is unusable.
#define QLX_ENTRY_POINTS(X)      \
  X(QLXInitialize)               \
  X(QLXGetLibVersion)            \
  X(RegisterAlertUI)             \
  X(QLXSetUserPreferences)       \
  X(QLXGetUserPreferences)       \
  X(QLXCheckForUpdates)          \
  X(QLXGetProxyInfo)             \
  X(QLXSetProxyInfo)             \
  X(QLXGetprogress)              \
  X(QLXUserAction)               \
  X(QLXSetViewedUpdates)         \
  X(QLXDownloadUpdates)          \
  X(QLXInstallUpdates)           \
  X(QLXGetAvailableUpdateStatus) \
  X(QLXGetInstalledUpdates)      \
  X(QLXGetInstalledChannels)     \
  X(QLXTerminate)                \
  X(QLXIsSelfUpdateAvailable)    \
  X(QLXIsOptOutRequired)         \
  X(QLXSetOptOption)             \
  X(QLXGetUpdateInstallConflictInfo)
