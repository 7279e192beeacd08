/* The C interface of the TarnPIM library: its six entry points, the two callbacks it calls and
 * the progress record it passes. Kestrun's wrapper and the simulated library both include this
 * header, so that the argument lists cannot drift apart.
 *
 * Every entry point returns an int status; 0 means success. Strings are NUL-terminated UTF-8.
 * The library may call both callbacks on threads of its own. */
#ifndef KESTRUN_TARN_TARNPIM_API_H
#define KESTRUN_TARN_TARNPIM_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record handed to the progress callback. Its layout is fixed by the library; Kestrun reads
 * progressType, status and progress. */
typedef struct ProgressInfo {
  unsigned char reserved[8]; /* offset 0: the library's own, not read */
  int32_t progressType;      /* offset 8 */
  int32_t status;            /* offset 12 */
  float progress;            /* offset 16 */
} ProgressInfo;

/* Progress types the library reports. */
enum {
  TARNPIM_PROGRESS_PERCENT = 1,   /* a progress report */
  TARNPIM_PROGRESS_END = 2,       /* the job ended; status 0 or 130 is success */
  TARNPIM_PROGRESS_CANCELLED = 4, /* the job ended after a cancel; only status 0 is success */
  TARNPIM_PROGRESS_INFO = 32      /* an informational report */
};

/* Actions of tarnpimControlProgress, and the client mode of a session. */
enum { TARNPIM_ACTION_CANCEL = 2 };
enum { TARNPIM_CLIENT_MODE = 3 };

typedef void (*TarnPIMProgressCallback)(const ProgressInfo* info);

/* A log line of the library: level, two tags, two values the caller ignores, and a printf-style
 * format with its arguments. Returns 0. */
typedef int (*TarnPIMLogCallback)(int level, const char* tagA, const void* unusedA,
                                  const void* unusedB, const char* tagB, const char* format, ...);

/* On 0, *outSessionId holds the new session's identifier (owned by the library, valid until the
 * next call of this entry point). */
typedef int (*tarnpimCreateSession_t)(char** outSessionId, TarnPIMLogCallback logCallback,
                                      int clientMode);
/* On 0 the download has started; its end is reported through the progress callback. */
typedef int (*tarnpimDownloadProduct_t)(const char* sessionId, const char* driverInfoXml,
                                        TarnPIMProgressCallback progressCallback);
typedef int (*tarnpimGetProductInstallStatus_t)(void);
/* On 0 or 130 the install has started; its end is reported through the progress callback. */
typedef int (*tarnpimInstallProduct_t)(const char* sessionId, const char* driverInfoXml,
                                       TarnPIMProgressCallback progressCallback);
/* On 0 the action was accepted; the end of the cancelled job is reported through the progress
 * callback. */
typedef int (*tarnpimControlProgress_t)(const char* sessionId, int action, const char* controlXml);
typedef int (*tarnpimTerminateSession_t)(const char* sessionId);

int tarnpimCreateSession(char** outSessionId, TarnPIMLogCallback logCallback, int clientMode);
int tarnpimDownloadProduct(const char* sessionId, const char* driverInfoXml,
                           TarnPIMProgressCallback progressCallback);
int tarnpimGetProductInstallStatus(void);
int tarnpimInstallProduct(const char* sessionId, const char* driverInfoXml,
                          TarnPIMProgressCallback progressCallback);
int tarnpimControlProgress(const char* sessionId, int action, const char* controlXml);
int tarnpimTerminateSession(const char* sessionId);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_TARN_TARNPIM_API_H */
