#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "updater/run_record.h"

// The report of one run that an MDM reads back: an XML property list at
// /Library/Application Support/Corvane/Kestrun/LastRun.plist, written as soon as a run holds the
// instance lock (State "running", with its process id) and again at its end (State
// "finished"), so that a killed run leaves "running" with a process that no longer runs, never
// an earlier run's report. It says what the run was asked, how it ended and what became of
// each update it saw, so that a script need not parse standard output. It holds no secret: the
// proxy password never, the proxy user name only as whether one was given.
//
// The file is root's, mode 0644, in a chain of folders only root can change; it is written under
// a temporary name and renamed, never through a link, so a reader finds the previous report or
// the new one whole, also when a run is killed.

struct RunReport {
  std::string state = "finished";  // "running" while the run holds the lock
  long processId = 0;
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
  bool logWritten = true;         // the log file could be written
  int returnCode = 0;
  std::string marlo = "absent";  // "absent", "applied" or "rejected"
  std::string marloReason;       // when rejected
  std::vector<updater::RunItem> items;
  // Filled at the end: the run's outcome and each path's check (see updater::DecideRunOutcome).
  updater::RunOutcome outcome;
  std::map<std::string, updater::PathCheck> paths;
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
// the previous report is then removed where the folder allows it, so that no earlier run's
// report stands for this one (a read-only folder keeps it: its StartTime, older than the run,
// says so).
bool WriteRunReport(const RunReport& report, const std::string& folder, std::string& outError);
