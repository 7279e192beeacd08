#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "updater/run_record.h"

// The report of one run that an MDM reads back: an XML property list at
// /Library/Application Support/Corvane/Kestrun/LastRun.plist, written at the end of every run
// that held the instance lock. It says what the run was asked, how it ended and what became of
// each update it saw, so that a script need not parse standard output. It holds no secret: the
// proxy password never, the proxy user name only as whether one was given.
//
// The file is root's, mode 0644, in a chain of folders only root can change; it is written under
// a temporary name and renamed, never through a link, so a reader finds the previous report or
// the new one whole, also when a run is killed.

struct RunReport {
  std::string kestrunVersion;
  time_t startTime = 0;
  time_t endTime = 0;
  std::string action;  // "list", "download" or "install"
  std::string channelIds;
  std::string productVersions;
  bool proxyCredentialsGiven = false;
  std::string consoleUser;  // empty when nobody is logged in
  std::string logPath;
  bool executableTrusted = true;  // only root can change Kestrun's executable and its folders
  int returnCode = 0;
  std::string marlo = "absent";  // "absent", "applied" or "rejected"
  std::string marloReason;       // when rejected
  std::vector<updater::RunItem> items;
  int pendingCount = 0;
  int warnings = 0;
  int errors = 0;
};

// Where the report lies.
constexpr char kRunReportFolder[] = "/Library/Application Support/Corvane/Kestrun";
constexpr char kRunReportName[] = "LastRun.plist";

// The report as the text of an XML property list.
std::string RunReportPlist(const RunReport& report);

// Writes the report as `folder`/LastRun.plist (the folders made as root's when missing). False,
// with the reason, when a folder on the way is not root's alone or the file cannot be written;
// the previous report then stays as it was.
bool WriteRunReport(const RunReport& report, const std::string& folder, std::string& outError);
