/*
 * Keeps a flat list of updates keyed by path and name together; setting a result goes through the
 * same lookup as noting, so a pair is added at most once.
 */
#include "updater/run_record.h"

namespace updater {

// The reference points into the vector, so noting another new item may invalidate it.
RunItem& RunRecord::note(const std::string& path, const std::string& name) {
  for (RunItem& item : items) {
    if (item.path == path && item.name == name) return item;
  }
  items.push_back(RunItem());
  items.back().path = path;
  items.back().name = name;
  return items.back();
}

void RunRecord::setResult(const std::string& path, const std::string& name, const char* result,
                          const std::string& detail) {
  RunItem& item = note(path, name);
  item.result = result;
  // Clears the code of an earlier result, which would otherwise be reported with this one.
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
    // Failed, deferred and skipped items count too.
    if (item.result != "installed") ++pending;
  }
  return pending;
}

}  // namespace updater
