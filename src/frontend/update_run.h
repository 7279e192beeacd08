#pragma once

#include <string>

// What the command line gave the update run. All strings are empty when their option is absent.
struct UpdateRunRequest {
  std::string proxyUserName;
  std::string proxyPassword;
  std::string channelIds;       // comma-separated channel ids
  std::string productVersions;  // comma-separated product codes, each optionally "#version"
  int actionMode = 2;           // 0 list, 1 download, 2 install
};

// Runs the update work for a validated command line as root and returns the process return code
// (0 nothing failed, 1 an essential step failed, 2 some updates failed). Holds the machine's
// single-instance lock for the whole of the work: a second Kestrun ends at once with 1. Prints
// the lists of failed downloads, failed installs and successful installs.
int runUpdates(const UpdateRunRequest& request);
