#pragma once

#include <functional>
#include <string>

#include "frontend/run_report.h"
#include "updater/action_mode.h"

// What the command line gave the update run. All strings are empty when their option is absent.
struct UpdateRunRequest {
  std::string proxyUserName;
  std::string proxyPassword;
  std::string channelIds;           // comma-separated channel ids
  std::string productVersions;      // comma-separated product codes, each optionally "#version"
  int actionMode = kActionInstall;  // an ActionMode
};

// Runs the update work for a validated command line as root and returns the process return code
// (0 nothing failed, 1 an essential step failed, 2 some updates failed). Holds the machine's
// single-instance lock for the whole of the work: a second Kestrun ends at once with 1. Prints
// the lists of failed downloads, failed installs and successful installs. When the lock was taken
// and `finishReport` is given, it is called as soon as the lock is held with the report's State
// "running", and again before the lock is released with State "finished" and what the run did
// (its return code, Marlo outcome, items, paths, outcome and pending count filled in), so that the
// running instance alone writes the report.
int runUpdates(const UpdateRunRequest& request,
               const std::function<void(RunReport&)>& finishReport = nullptr);
