#include "frontend/run_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/trusted_path.h"

namespace {

void SetString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void SetInteger(plist_t dict, const char* key, long long value) {
  plist_dict_set_item(dict, key, plist_new_uint(static_cast<uint64_t>(value)));
}

// InstalledVersion and Code are left out when the item has none, so readers must treat both keys
// as optional.
plist_t ItemDict(const updater::RunItem& item) {
  plist_t dict = plist_new_dict();
  SetString(dict, "Path", item.path);
  SetString(dict, "Name", item.name);
  SetString(dict, "Product", item.product);
  if (!item.installedVersion.empty()) SetString(dict, "InstalledVersion", item.installedVersion);
  SetString(dict, "AvailableVersion", item.availableVersion);
  SetString(dict, "Result", item.result);
  if (item.hasCode) SetInteger(dict, "Code", item.code);
  SetString(dict, "Detail", item.detail);
  return dict;
}

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// A date as a property list writes it, in UTC. The text is made here, not by the property-list
// library, whose date type takes a 32-bit count of seconds and so wraps after 2069.
std::string DateText(time_t when) {
  struct tm utc;
  char text[32] = "";
  if (gmtime_r(&when, &utc) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Each date goes in as this string under its key, replaced by a <date> element once the whole
// list is text: the string that follows the date's own key is the one replaced.
constexpr char kDatePlaceholder[] = "kestrun-date";

// Replaces the placeholder string under `key` in the XML text with the date.
void PutDate(std::string& xml, const char* key, time_t when) {
  const size_t keyAt = xml.find(std::string("<key>") + key + "</key>");
  if (keyAt == std::string::npos) return;
  const std::string placeholder = std::string("<string>") + kDatePlaceholder + "</string>";
  const size_t at = xml.find(placeholder, keyAt);
  if (at != std::string::npos) {
    xml.replace(at, placeholder.size(), "<date>" + DateText(when) + "</date>");
  }
}

}  // namespace

std::string RunReportPlist(const RunReport& report) {
  plist_t root = plist_new_dict();
  SetString(root, "State", report.state);
  SetInteger(root, "ProcessID", report.processId);
  SetString(root, "KestrunVersion", report.kestrunVersion);
  SetString(root, "StartTime", kDatePlaceholder);
  if (report.state == "finished") SetString(root, "EndTime", kDatePlaceholder);
  SetString(root, "Action", report.action);
  SetString(root, "ChannelIds", report.channelIds);
  SetString(root, "ProductVersions", report.productVersions);
  plist_dict_set_item(root, "ProxyCredentialsGiven", plist_new_bool(report.proxyCredentialsGiven));
  SetString(root, "ConsoleUser", report.consoleUser);
  SetString(root, "LogPath", report.logPath);
  plist_dict_set_item(root, "ExecutableTrusted", plist_new_bool(report.executableTrusted));
  plist_dict_set_item(root, "LogWritten", plist_new_bool(report.logWritten));
  SetInteger(root, "ReturnCode", report.returnCode);
  SetString(root, "Marlo", report.marlo);
  if (report.marlo == "rejected") SetString(root, "MarloReason", report.marloReason);
  plist_t items = plist_new_array();
  for (const updater::RunItem& item : report.items) plist_array_append_item(items, ItemDict(item));
  plist_dict_set_item(root, "Items", items);
  if (report.state == "finished") {
    SetString(root, "Outcome", report.outcome.outcome);
    if (!report.outcome.reason.empty()) SetString(root, "Reason", report.outcome.reason);
    plist_dict_set_item(root, "CheckComplete", plist_new_bool(report.outcome.checkComplete));
    plist_t paths = plist_new_dict();
    for (const auto& [name, check] : report.paths) {
      plist_t entry = plist_new_dict();
      SetString(entry, "State", check.state);
      if (!check.reason.empty()) SetString(entry, "Reason", check.reason);
      plist_dict_set_item(paths, name.c_str(), entry);
    }
    plist_dict_set_item(root, "Paths", paths);
  }
  SetInteger(root, "PendingCount", report.pendingCount);
  SetInteger(root, "Warnings", report.warnings);
  SetInteger(root, "Errors", report.errors);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text = xml != nullptr ? std::string(xml, length) : "";
  if (xml != nullptr) plist_to_xml_free(xml);
  plist_free(root);
  PutDate(text, "StartTime", report.startTime);
  if (report.state == "finished") PutDate(text, "EndTime", report.endTime);
  return text;
}

bool WriteRunReport(const RunReport& report, const std::string& folder, std::string& outError) {
  const std::string text = RunReportPlist(report);
  if (text.empty()) {
    outError = "the property list could not be made";
    return false;
  }
  feyda::TrustRefusal refusal;
  const int dir = feyda::OpenRootOnlyFolder(folder, true, &refusal);
  if (dir < 0) {
    outError = folder + " is not a folder root may trust: " + refusal.Describe();
    return false;
  }
  // Half-written reports of runs killed before their rename: only Kestrun writes in this folder.
  const std::string stem = std::string(".") + kRunReportName + ".";
  if (DIR* listing = fdopendir(dup(dir))) {
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
      if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) == 0)
        stale.push_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : stale) unlinkat(dir, name.c_str(), 0);
  }
  // A fresh name in the root-only folder, written whole, then renamed over the report.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = std::string(".") + kRunReportName + "." + std::to_string(getpid()) + "." +
                std::to_string(attempt);
    fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    outError = Reason("cannot create a file in " + folder);
    // An earlier run's report must not stand for this run: removing works on a full disk.
    unlinkat(dir, kRunReportName, 0);
    close(dir);
    return false;
  }
  bool ok =
      fchmod(fd, 0644) == 0 && feyda::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = renameat(dir, temporary.c_str(), dir, kRunReportName) == 0;
  if (!ok) {
    outError = Reason("cannot write " + folder + "/" + kRunReportName);
    unlinkat(dir, temporary.c_str(), 0);
    unlinkat(dir, kRunReportName, 0);
  }
  close(dir);
  return ok;
}
