#pragma once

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

  std::vector<RunItem> items;
};

}  // namespace updater
