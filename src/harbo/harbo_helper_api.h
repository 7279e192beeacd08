#pragma once

// The entry points of the PellumUpdateHelper library that comes with the Harbo update agent.
// Kestrun resolves them by name; the substitute library of the simulated Mac implements them.
// Strings are NUL-terminated UTF-8 and are only read during the call.
//
// For the action "list": 0 and 111 mean no update; 110 means updates exist and the agent has
// written "/private/tmp/<bundle identifier>.upd.version.txt"; 100 and 102 to 105 are failures
// worth logging; any other value is a failure that is not logged.
// For the action "install": 0 and 110 mean the agent has taken the job and will write
// "/private/tmp/<bundle identifier>.upd.install.txt" when the install has completed; any other
// value is the failure code.

#ifdef __cplusplus
extern "C" {
#endif

// The newer interface, which passes the proxy credentials on to the agent.
typedef int (*CFUViaKSRWithProxySupportProc)(const char* bundleId, const char* action,
                                             const char* proxyUserName, const char* proxyPassword);
// The older interface, used only when the newer one is missing.
typedef int (*CheckUpdatesForProductViaKSRProc)(const char* bundleId, const char* action);

int CFUViaKSRWithProxySupport(const char* bundleId, const char* action, const char* proxyUserName,
                              const char* proxyPassword);
int CheckUpdatesForProductViaKSR(const char* bundleId, const char* action);

#ifdef __cplusplus
}
#endif
