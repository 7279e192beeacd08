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
// (0 nothing failed, 1 an essential step failed, 2 some updates failed).
int runUpdate(const UpdateRunRequest& request);
