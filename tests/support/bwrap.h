#pragma once

// Runs a program in a bubblewrap sandbox: a private root file system (tmpfs) with the host's /usr
// and /etc read-only, a fresh /tmp and /root, and private IPC and PID namespaces. Tests and
// benchmarks whose code looks up (and creates) the console user's and the system's folders run
// themselves again in it, so that nothing of that happens on the host. Callers add their own
// arguments (more folders, replaced files, the program and its arguments) after the base ones.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrun_test {

// The bwrap command and the layout every sandboxed run shares.
inline std::vector<std::string> BwrapBaseArguments() {
  return {"bwrap",         "--die-with-parent",
          "--unshare-ipc", "--unshare-pid",
          "--ro-bind",     "/usr",
          "/usr",          "--symlink",
          "usr/lib",       "/lib",
          "--symlink",     "usr/lib64",
          "/lib64",        "--symlink",
          "usr/bin",       "/bin",
          "--symlink",     "usr/sbin",
          "/sbin",         "--ro-bind",
          "/etc",          "/etc",
          "--proc",        "/proc",
          "--dev",         "/dev",
          "--tmpfs",       "/tmp",
          "--dir",         "/root"};
}

// The path of the running program, empty when it cannot be found.
inline std::string SelfPath() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  return std::string(self, static_cast<size_t>(length));
}

// Runs the command `args` (args[0] is found on PATH) and returns its wait status (-1 when it
// cannot be started). With `output`, its standard output and standard error are collected there;
// otherwise they are the caller's own.
inline int RunBwrap(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe(pipeFds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (output != nullptr) {
      dup2(pipeFds[1], 1);
      dup2(pipeFds[1], 2);
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
      output->append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace kestrun_test
