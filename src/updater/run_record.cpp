/*
 * Keeps one item for each pair of path and name and one check state per path, then reduces both to
 * a single outcome. Results go through note, which finds or adds the item, and checks go through
 * setPath. DecideRunOutcome only reads the record, and looks at the items only when no path failed
 * its check.
 */
#include "updater/run_record.h"

namespace updater {

RunItem& RunRecord::note(const std::string& path, const std::string& name) {
  for (RunItem& item : items) {
    if (item.path == path && item.name == name) return item;
  }
  // Growing the vector can move its items, so a reference returned earlier must not be used after
  // a call that adds one.
  items.push_back(RunItem());
  items.back().path = path;
  items.back().name = name;
  return items.back();
}

void RunRecord::setResult(const std::string& path, const std::string& name, const char* result,
                          const std::string& detail) {
  RunItem& item = note(path, name);
  item.result = result;
  // Drops the code of an earlier result, which would otherwise be reported with the new one.
  item.hasCode = false;
  item.code = 0;
  item.detail = detail;
}

void RunRecord::setResult(const std::string& path, const std::string& name, const char* result,
                          int code, const std::string& detail) {
  RunItem& item = note(path, name);
  item.result = result;
  item.hasCode = true;
  item.code = code;
  item.detail = detail;
}

int RunRecord::pendingCount() const {
  int pending = 0;
  for (const RunItem& item : items) {
    if (item.result != "installed") ++pending;
  }
  return pending;
}

void RunRecord::setPath(const std::string& path, const char* state, const std::string& reason) {
  // The first mention of a path creates an entry with an empty state, which passes the test below.
  PathCheck& check = paths[path];
  if (check.state == "check-failed" || check.state == "filtered-out") return;
  check.state = state;
  check.reason = reason;
}

PathCheck RunRecord::path(const std::string& name) const {
  const auto found = paths.find(name);
  return found != paths.end() ? found->second : PathCheck{"checked", ""};
}

RunOutcome DecideRunOutcome(const RunRecord& record) {
  RunOutcome decided;
  // The reason comes from the first failed path in the order of kRunPaths, not the first in time.
  // A path missing from that list has no say.
  for (const char* name : kRunPaths) {
    const PathCheck check = record.path(name);
    if (check.state != "check-failed") continue;
    if (decided.checkComplete) {
      decided.outcome = "incomplete";
      decided.reason = std::string(name) + ": " + check.reason;
    }
    decided.checkComplete = false;
  }
  if (!decided.checkComplete) return decided;
  const RunItem* failed = nullptr;
  const RunItem* deferred = nullptr;
  bool installed = false;
  bool pending = false;
  for (const RunItem& item : record.items) {
    if (item.result == "download-failed" || item.result == "install-failed") {
      if (failed == nullptr) failed = &item;
    } else if (item.result == "deferred-app-running") {
      if (deferred == nullptr) deferred = &item;
    } else if (item.result == "installed") {
      installed = true;
    } else {
      // Takes in "available", "downloaded", "skipped" and any other text.
      pending = true;
    }
  }
  if (failed != nullptr) {
    decided.outcome = "failed";
    // Gives, for example, "Name: install-failed (detail)", without the brackets when there is no
    // detail.
    decided.reason = failed->name + ": " + failed->result +
                     (failed->detail.empty() ? "" : " (" + failed->detail + ")");
  } else if (deferred != nullptr) {
    decided.outcome = "deferred";
    decided.reason = deferred->name + ": waits for the application to close";
  } else if (pending) {
    decided.outcome = "pending";
  } else {
    decided.outcome = installed ? "updated" : "up-to-date";
  }
  return decided;
}

}  // namespace updater
