#pragma once

// Runs a piece of the program on a simulated Mac: a child process with a private mount namespace
// whose root is a fresh tmpfs holding the host's system folders and, at /Applications, /Library,
// /Users, /System and /private, the folders of a tree the test built. The code under test then
// sees the machine paths it was written for, and nothing on the host changes. Needs root (the
// tests run as root); RunOnSimulatedMac reports when the system does not allow it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "unit/inventory/temp_dir.h"

namespace inventory_test {

namespace sandbox_detail {

inline bool BindInto(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return true;  // nothing to bring in
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return symlink(target, to.c_str()) == 0;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  return mkdir(to.c_str(), 0755) == 0 &&
         mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

inline int EnterSimulatedMac(const std::string& tree, const std::string& newRoot) {
  if (unshare(CLONE_NEWNS) != 0) return 3;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 4;
  if (mount("tmpfs", newRoot.c_str(), "tmpfs", 0, "mode=0755") != 0) return 5;
  for (const char* dir :
       {"usr", "lib", "lib32", "lib64", "libx32", "bin", "sbin", "etc", "dev", "proc"}) {
    if (!BindInto(std::string("/") + dir, newRoot + "/" + dir)) return 6;
  }
  for (const char* dir : {"Applications", "Library", "Users", "System", "private"}) {
    const std::string from = tree + "/" + dir;
    if (!Exists(from)) std::filesystem::create_directories(from);
    if (!BindInto(from, newRoot + "/" + dir)) return 7;
  }
  std::filesystem::create_directories(newRoot + "/private/tmp");
  std::filesystem::create_directories(newRoot + "/private/var/tmp");
  if (symlink("private/tmp", (newRoot + "/tmp").c_str()) != 0) return 8;
  if (symlink("private/var", (newRoot + "/var").c_str()) != 0) return 8;
  if (chroot(newRoot.c_str()) != 0 || chdir("/") != 0) return 9;
  return 0;
}

}  // namespace sandbox_detail

// Runs `body` on the simulated Mac of `tree` and returns what it returned in `out`. False, with
// the reason in `error`, when the child could not be set up or did not finish.
inline bool RunOnSimulatedMac(const std::string& tree, const std::function<std::string()>& body,
                              std::string& out, std::string& error) {
  const std::string newRoot = tree + ".root";
  std::filesystem::create_directories(newRoot);
  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = "fork failed";
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    const int setup = sandbox_detail::EnterSimulatedMac(tree, newRoot);
    if (setup != 0) _exit(setup);
    std::string result;
    try {
      result = body();
    } catch (...) {
      _exit(10);
    }
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) _exit(11);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  out.clear();
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the simulated Mac ended with status " + std::to_string(status >> 8) +
            " (3-9: it could not be set up)";
    return false;
  }
  return true;
}

}  // namespace inventory_test
