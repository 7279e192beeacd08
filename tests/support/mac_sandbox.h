#pragma once

// Runs a piece of the program on a simulated Mac: a child process with a private mount namespace
// whose root is a fresh tmpfs holding the host's system folders and, at /Applications, /Library,
// /Users, /System and /private, the folders of a tree the test built. The code under test then
// sees the machine paths it was written for, and nothing on the host changes. Needs root (the
// tests run as root); RunOnSimulatedMac reports when the system does not allow it.

#include <filesystem>
#include <functional>
#include <string>

#include "support/file_tree.h"
#include "support/mount_sandbox.h"

namespace inventory_test {

// Runs `body` on the simulated Mac of `tree` and returns what it returned in `out`. False, with
// the reason in `error`, when the child could not be set up or did not finish.
inline bool RunOnSimulatedMac(const std::string& tree, const std::function<std::string()>& body,
                              std::string& out, std::string& error) {
  kestrun_test::SandboxSpec spec;
  spec.hostEntries = {"usr", "lib",  "lib32", "lib64", "libx32",
                      "bin", "sbin", "etc",   "dev",   "proc"};
  for (const char* dir : {"Applications", "Library", "Users", "System", "private"}) {
    const std::string from = tree + "/" + dir;
    std::filesystem::create_directories(from);
    spec.binds.push_back({std::string("/") + dir, from});
  }
  std::filesystem::create_directories(tree + "/private/tmp");
  std::filesystem::create_directories(tree + "/private/var/tmp");
  spec.links = {{"/tmp", "private/tmp"}, {"/var", "private/var"}};
  kestrun_test::SandboxRun run = kestrun_test::ForkInSandbox(spec, body);
  out = run.out;
  if (!run.finished) {
    error = "the simulated Mac failed: " + run.error + (run.out.empty() ? "" : ": " + run.out);
    return false;
  }
  return true;
}

}  // namespace inventory_test
