/* The entry points of the Ostle catalog library, as Kestrun's catalog wrapper calls them and as
 * the library exports them. Kestrun and the simulated Mac's Ostle library both include this
 * header, so that the argument lists cannot drift apart.
 *
 * All strings are NUL-terminated UTF-8. Every function returns a status; 1 is success, anything
 * else a failure whose meaning is the library's. Strings the library hands out through an out
 * parameter stay valid until the next call of the same entry point (or the end of the session)
 * and are never released by the caller. The library is called from one thread at a time. */
#ifndef KESTRUN_TARN_OSTLE_API_H
#define KESTRUN_TARN_OSTLE_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a successful call. */
#define OSTLE_STATUS_OK 1

/* Platform flags of a native process, and the bit added when the process runs translated on an
 * Apple silicon machine. */
#define OSTLE_PLATFORM_FLAGS_NATIVE 0x4C
#define OSTLE_PLATFORM_FLAG_TRANSLATED 0x20

/* Options of the catalog download: the main catalog, and the dependency channel. */
#define OSTLE_OPTIONS_MAIN_CATALOG 0x15
#define OSTLE_OPTIONS_DEPENDENCY_CHANNEL 0

/* Opens a session; on success *outSessionId holds its identifier. `reserved` is 0. */
int ostleCreateSession(char** outSessionId, int reserved);

/* Downloads the catalog at `catalogUrl` and stores it as the file "vyre.xml" in the existing
 * folder `destinationFolder`. The proxy credentials are empty texts when there are none. */
int ostleDownloadProductVyre(const char* sessionId, const char* catalogUrl,
                             const char* destinationFolder, const char* clientId,
                             const char* proxyUserName, const char* proxyPassword,
                             int platformFlags, int options);

/* Takes a catalog's XML text into the session; several catalogs add up. */
int ostleParseProductVyre(const char* sessionId, const char* catalogXml, int platformFlags);

/* Present in every library; Kestrun resolves it but never calls it. */
int ostleGetLatestUpdates(void);

/* Ends the session. */
int ostleTerminateSession(const char* sessionId);

/* The latest updates that apply to this machine, as an XML document:
 *   <products>
 *     <product>
 *       <sapCode/> <codexVersion/> <buildVersion/> <baseVersion/> <platform/> <buildGuid/>
 *       <toBeInstalled/>
 *       <dependencies> <dependency> (the same seven elements) </dependency> ... </dependencies>
 *     </product> ...
 *   </products>
 * `reserved` is 0. On success *outXml holds the text (possibly empty when nothing applies). */
int ostleGetLatestApplicableUpdates(const char* sessionId, int reserved, char** outXml);

typedef int (*ostleCreateSessionFn)(char**, int);
typedef int (*ostleDownloadProductVyreFn)(const char*, const char*, const char*, const char*,
                                          const char*, const char*, int, int);
typedef int (*ostleParseProductVyreFn)(const char*, const char*, int);
typedef int (*ostleGetLatestUpdatesFn)(void);
typedef int (*ostleTerminateSessionFn)(const char*);
typedef int (*ostleGetLatestApplicableUpdatesFn)(const char*, int, char**);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_TARN_OSTLE_API_H */
