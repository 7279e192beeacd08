#pragma once

#include <map>
#include <string>
#include <vector>

// What one run did with each update it saw, kept for the run report that an MDM reads back: the
// path it came by, its name exactly as standard output lists it, the product it updates, the
// versions before and after, and its result with the library's status where one exists. The
// pipelines note an update when they list it and change its result as they download and install
// it; nothing here touches the machine.
//
// Used from the main thread only.

namespace updater {

struct RunItem {
  std::string path;              // "Quellix", "Tarn", "PellumLectra" or "SelfUpdate"
  std::string name;              // as standard output lists it
  std::string product;           // channel id, product code or bundle identifier
  std::string installedVersion;  // before the run; empty where the machine does not tell it
  std::string availableVersion;
  // "available", "downloaded", "installed", "download-failed", "install-failed",
  // "deferred-app-running" or "skipped".
  std::string result = "available";
  bool hasCode = false;
  int code = 0;  // the library's status, when hasCode
  std::string detail;
};

// How far one path got with its check: "checked", "filtered-out" (the command line left it off),
// "unavailable" (its machinery is not on this Mac) or "check-failed" (with the reason).
struct PathCheck {
  std::string state;
  std::string reason;
};

// The paths of a run, by the names the report uses.
constexpr const char* kRunPaths[] = {"Quellix", "Tarn", "PellumLectra", "SelfUpdate"};

class RunRecord {
 public:
  // The item of `name` on `path`, added at the end (with "available") when it is new.
  RunItem& note(const std::string& path, const std::string& name);
  // Sets the result (and the code and detail when given) of an item noted before; an update never
  // noted is added first.
  void setResult(const std::string& path, const std::string& name, const char* result,
                 const std::string& detail = "");
  void setResult(const std::string& path, const std::string& name, const char* result, int code,
                 const std::string& detail = "");

  // How many updates still apply at the end of the run: every item not installed.
  int pendingCount() const;

  // Notes how far `path` got. A failed check stands, and so does a path the command line left
  // off: nothing later in the run replaces them, and a failure's first reason is kept.
  void setPath(const std::string& path, const char* state, const std::string& reason = "");
  // The path's check, "checked" for a path that was never noted as anything else.
  PathCheck path(const std::string& name) const;

  std::vector<RunItem> items;
  std::map<std::string, PathCheck> paths;
};

// What a run amounts to, as the report gives it: "up-to-date", "updated", "pending" (updates
// listed or downloaded but not installed), "deferred" (nothing failed, something waits for an
// application to close), "failed" (an update failed) or "incomplete" (a path the command line left
// on could not finish its check), with a one-line reason where it is none of the first three, and
// whether every path that should run was checked.
struct RunOutcome {
  std::string outcome;
  std::string reason;
  bool checkComplete = true;
};

// Decides the run's outcome from what the record holds. A path that could not finish its check
// weighs most (nothing can be said of what it would have found), then a failed update, then a
// deferred one, then what is still pending.
RunOutcome DecideRunOutcome(const RunRecord& record);

}  // namespace updater
