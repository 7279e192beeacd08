#pragma once

// Support shared by the simulated Mac's substitutes for the maker's machinery (the Ostle,
// Quellix, TarnPIM and Pellum-helper libraries, TarnSetup, ...). Link the static library
// `sim_common` instead of writing these again:
//
//   RedirectedUrl(url)       the address to use for a maker's address under the machine's signed
//                            MarloConfig.xml (the same redirection, and the same signature check,
//                            as Kestrun's own); the simulated service is reachable only this way
//   AppendCall(line)         appends one JSON object as a line to /private/var/macsim/calls.log
//                            (created mode 0600; never through a link)
//   ReadFaults(key)          the substitute's object of /private/var/macsim/faults.json
//   Download(url, path, ...) an HTTP or file download with libcurl into a new file, through the
//                            machine's system proxy when its network settings name one
//   HoldAt(phase)            stops the caller at a named phase when a test asks for it, so that
//                            a test acts (swaps a file, kills Kestrun) exactly in that phase
//   HoldsDigest(path, hex)   whether a complete download is already there, as a download library
//                            keeps what it fetched: the file's SHA-256 is the one the maker gives
//
// Every operation is safe from any thread, writes nothing to standard output and never throws.
// A library that links this keeps its export list to its C entry points (a linker version
// script), so none of these symbols leaves it.

#include <nlohmann/json.hpp>
#include <string>

namespace simcommon {

inline constexpr char kCallsLog[] = "/private/var/macsim/calls.log";
inline constexpr char kFaults[] = "/private/var/macsim/faults.json";
// The certificate authority that downloads trust in place of the system's when the machine has
// this file: a site rehearsal's test authority, which the host does not trust.
inline constexpr char kTrustedAuthority[] = "/private/var/macsim/trusted-ca.pem";
// The simulated update service inside every macsim run.
inline constexpr char kServiceUrl[] = "http://127.0.0.1:8080";

// `url` rewritten through the host redirections of the machine's MarloConfig.xml (below the
// maker's folder, "Feyda/Tevra/Marlo/"), which is used only when its MarloConfig.sig verifies with
// the key built into Kestrun; `url` itself when there is no valid configuration or no entry
// applies. The configuration is read on every call (a test may change it between calls).
std::string RedirectedUrl(const std::string& url);

// Appends `line` (one JSON object, written compactly) and a newline to `path` in one write. The
// file is created with mode 0600 when missing; a link at the path is refused. False when the line
// could not be written.
bool AppendCall(const nlohmann::json& line, const std::string& path = kCallsLog);

// faults.json's object under `key`; an empty object when the file, the key or valid JSON is
// missing.
nlohmann::json ReadFaults(const std::string& key, const std::string& path = kFaults);

// What a download did.
struct DownloadResult {
  bool ok = false;       // the file was written with a 2xx answer (or from a file:// address)
  long httpStatus = 0;   // the answer's status, 0 when none came
  std::string error;     // why it failed, empty on success
  std::string finalUrl;  // the address after redirection
};

// Where the machine's network settings send HTTP traffic: the "Proxies" dictionary of
// /Library/Preferences/SystemConfiguration/preferences.plist with HTTPEnable 1, HTTPProxy and
// HTTPPort, as the maker's libraries find the system's proxy.
inline constexpr char kNetworkSettings[] =
    "/Library/Preferences/SystemConfiguration/preferences.plist";
struct SystemProxy {
  std::string host;  // empty when the settings name no proxy
  long port = 0;
};
SystemProxy ReadSystemProxy(const std::string& path = kNetworkSettings);

// Downloads `url` after RedirectedUrl into the new file `destination` (O_EXCL|O_NOFOLLOW, mode
// 0644; an existing file is replaced first). With a system proxy, every address is reached through
// it and non-empty credentials are given to it for Basic authentication. Without one, non-empty
// credentials are sent to the service as a "Proxy-Authorization: Basic" header, since inside the
// machine the service then stands for the proxy as well. Every request names the machine in its
// User-Agent ("macsim-substitute (<host name>)"), so a site proxy's log tells the machines apart.
// Redirects are not followed; an https address is verified against kTrustedAuthority when the
// machine has it. Nothing is left at `destination` on failure.
DownloadResult Download(const std::string& url, const std::string& destination,
                        const std::string& proxyUserName, const std::string& proxyPassword);

// Whether `path` is a regular file, not reached through a link at its last component, whose
// SHA-256 is `sha256` (hexadecimal, either case). False for an empty `sha256`.
bool HoldsDigest(const std::string& path, const std::string& sha256);

// When faults.json's "hold" object names `phase` ({"<phase>": {"mark": path, "until": path,
// "timeout_ms": 60000}}): creates the file `mark` (empty, mode 0644) to say that the phase is
// reached, then waits until the file `until` exists or the time is up, and returns true. False at
// once when the phase is not named. Every hold is recorded in calls.log.
bool HoldAt(const std::string& phase);

}  // namespace simcommon
