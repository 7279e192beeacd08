#pragma once

// The Pellum/Lectra update path: checks and installs of the maker's PDF products through the
// PellumUpdateHelper library and the Harbo update agent it starts. The Kestrunner drives these
// free functions with the entry points it resolved from the helper library.
//
// The versions and bundle-identifier lists are process-wide and belong to the main thread; no
// operation here locks. Every operation logs through a logger with the program's own tags, and
// the ones that report to the administrator also write to standard output (each line flushed).

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harbo/harbo_helper_api.h"

namespace Harbo {

// The major versions of the installed Pellum and Lectra ("15.0" until the command line or
// detectInstalledMajorVersion sets them).
extern std::string pellumVersion;
extern std::string lectraVersion;

// The bundle identifiers checked for each product key, in checking order. checkProductUpdates
// rewrites the "2015" entries in place for versions above 15, and they stay rewritten.
extern std::vector<std::string> harboHelperBundleIds;
extern std::vector<std::string> pellumBundleIds;
extern std::vector<std::string> lectraBundleIds;

// Found updates: bundle identifier -> display text.
using PDFUpdateMap = std::map<std::string, std::string>;

// The name under which an update of `bundleId` is shown (before "/" and its version); empty for
// an identifier the path does not know.
std::string updateDisplayName(const std::string& bundleId);

// Checks every bundle identifier of the product key ("CorvaneHarbo", "Pellum", "Lectra") for
// updates, in order, and records the ones found in `updates`. False at the first identifier
// whose check fails (updates recorded before it stay); true for an unknown key.
bool checkProductUpdates(const std::string& productKey, PDFUpdateMap& updates,
                         const std::string& proxyUserName, const std::string& proxyPassword,
                         CheckUpdatesForProductViaKSRProc helperCheck,
                         CFUViaKSRWithProxySupportProc helperCheckWithProxy);

// Asks the helper whether updates exist for one bundle identifier and records the one it reports.
// The newer entry point (with the proxy credentials) is used when it is there. False when the
// helper reports a failure, when neither entry point is given, or when the version it wrote
// cannot be read.
bool checkBundleUpdates(const std::string& bundleId, PDFUpdateMap& updates,
                        const std::string& proxyUserName, const std::string& proxyPassword,
                        CheckUpdatesForProductViaKSRProc helperCheck,
                        CFUViaKSRWithProxySupportProc helperCheckWithProxy);

// How long waitForHarboResult waits for the agent: `rounds` sleeps of `round`, stopping early once
// the agent has ended. The program always uses the default (180 rounds of 5 seconds).
struct HarboWait {
  int rounds = 180;
  std::chrono::milliseconds round = std::chrono::seconds(5);
};

// How one bundle's install ended, beyond the installed and failed sets: put off because the
// product's application was running, or the agent's code when it answered one.
struct BundleInstallResult {
  bool deferred = false;
  bool hasCode = false;
  int code = 0;
};

// Installs one found update (bundle identifier, display text) through the helper and waits for
// the agent's result. On success the display text is added to `installed`; on any failure it is
// recorded in `failed` (value true). An update whose product is running is skipped as failed
// without calling the helper. `outResult`, when given, tells which of these happened.
void installBundleUpdate(const std::pair<const std::string, std::string>& entry,
                         std::set<std::string>& installed, std::map<std::string, bool>& failed,
                         const std::string& proxyUserName, const std::string& proxyPassword,
                         CheckUpdatesForProductViaKSRProc helperCheck,
                         CFUViaKSRWithProxySupportProc helperCheckWithProxy,
                         const HarboWait& wait = HarboWait(),
                         BundleInstallResult* outResult = nullptr);

// The names of the running applications that must not run while `bundleId` is installed: the
// registered product itself, a browser PDF plug-in process using it, and for Pellum Pro its
// PDF-creation companion. Each name once, in byte order; empty when the product is not registered.
std::vector<std::string> findConflictingProcesses(const std::string& bundleId);

// Some process of the system runs the Harbo agent ("Pellum Updater" of com.corvane.HarboVX) as
// root, the user the agent runs as.
bool isHarboUpdaterRunning();

// Waits for the agent (see HarboWait), then reports whether it left the install marker of
// `bundleId`. On success the marker and the version file are deleted.
bool waitForHarboResult(const std::string& bundleId, const HarboWait& wait = HarboWait());

// Sets pellumVersion (isPellum) or lectraVersion from the first installed copy, among the
// applications that can edit a PDF file, whose bundle version has more than two parts and a
// major number above 14. False, with the version untouched, when there is none, and also when
// the system could not be asked (no temporary file could be made): then
// installedVersionProblem says why, and the caller must not take the product for absent.
bool detectInstalledMajorVersion(bool isPellum);
extern std::string installedVersionProblem;

}  // namespace Harbo
