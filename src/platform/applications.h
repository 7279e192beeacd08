#pragma once

#include <string>
#include <vector>

namespace platform {

// The bundle paths of the applications that can edit the file at `filePath` (its kind is taken
// from its extension), in the order the system gives them. Empty when there are none.
std::vector<std::string> ApplicationsThatEdit(const std::string& filePath);

// One process of the system with its executable.
struct ProcessEntry {
  int pid = 0;
  std::string executablePath;
  unsigned int uid = 0;  // the user the process runs as (its effective user)
};

// Every process whose executable path can be read.
std::vector<ProcessEntry> ProcessList();

// One running application: a process whose executable lies inside an application bundle.
struct RunningApplication {
  int pid = 0;
  std::string bundleIdentifier;  // empty when the bundle names none
  std::string bundlePath;
  std::string executablePath;
  std::string localizedName;
};

std::vector<RunningApplication> RunningApplications();

// Brings the application of process `pid` to the front. False when no such application has a
// window to activate.
bool ActivateApplication(int pid);

// The process runs translated (an Intel program on Apple silicon).
bool IsProcessTranslated();

}  // namespace platform
