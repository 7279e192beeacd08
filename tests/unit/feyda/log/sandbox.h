#pragma once

// Runs a test in a bubblewrap sandbox: a private root file system (tmpfs) with the host's /usr
// and /etc read-only, fresh /tmp, /root, /Users, /Applications and /System, a password database
// that adds the user "tester" (uid 501, home /Users/tester), a /dev/console owned by the chosen
// console user, and private IPC and PID namespaces. Tests that construct log targets need it:
// a target looks up (and creates) the console user's logs folder and the system's standard
// folders, which must never happen on the host.
//
// Use: KESTRUN_SANDBOXED(consoleUid); as the first statement of a test body. Outside the sandbox
// it runs the same test again inside and passes or fails with it; inside it does nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace feyda_test {

constexpr unsigned kTesterUid = 501;
constexpr unsigned kTesterGid = 20;
constexpr char kTesterHome[] = "/Users/tester";
constexpr char kSandboxMarker[] = "KESTRUN_UNIT_SANDBOX";

inline bool InSandbox() { return std::getenv(kSandboxMarker) != nullptr; }

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the current test in the sandbox; the console device belongs to `consoleUid` (0: nobody is
// logged in).
inline ::testing::AssertionResult RerunInSandbox(unsigned consoleUid) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char scratch[] = "/tmp/kestrun-log-sandbox-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return ::testing::AssertionFailure() << "no scratch folder";
  const std::string dir = scratch;
  const std::string passwd = dir + "/passwd";
  const std::string console = dir + "/console";
  {
    // The host's accounts, without any that would shadow the tester's name or uid.
    std::ofstream out(passwd);
    std::istringstream host(ReadWholeFile("/etc/passwd"));
    for (std::string line; std::getline(host, line);) {
      if (line.rfind("tester:", 0) != 0 && line.find(":x:501:") == std::string::npos &&
          line.find(":*:501:") == std::string::npos) {
        out << line << "\n";
      }
    }
    out << "tester:x:501:20:Tester:/Users/tester:/bin/sh\n";
    std::ofstream(console.c_str()).put('\n');
  }
  if (chown(console.c_str(), consoleUid, 0) != 0) {
    return ::testing::AssertionFailure() << "cannot prepare the console device";
  }
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength <= 0) return ::testing::AssertionFailure() << "cannot find the test program";
  self[selfLength] = '\0';

  std::vector<std::string> args = {"bwrap",
                                   "--die-with-parent",
                                   "--unshare-ipc",
                                   "--unshare-pid",
                                   "--ro-bind",
                                   "/usr",
                                   "/usr",
                                   "--symlink",
                                   "usr/lib",
                                   "/lib",
                                   "--symlink",
                                   "usr/lib64",
                                   "/lib64",
                                   "--symlink",
                                   "usr/bin",
                                   "/bin",
                                   "--symlink",
                                   "usr/sbin",
                                   "/sbin",
                                   "--ro-bind",
                                   "/etc",
                                   "/etc",
                                   "--ro-bind",
                                   passwd,
                                   "/etc/passwd",
                                   "--proc",
                                   "/proc",
                                   "--dev",
                                   "/dev",
                                   "--ro-bind",
                                   console,
                                   "/dev/console",
                                   "--tmpfs",
                                   "/tmp",
                                   "--dir",
                                   "/root",
                                   "--dir",
                                   "/Users",
                                   "--dir",
                                   "/Applications",
                                   "--dir",
                                   "/System",
                                   "--ro-bind",
                                   KESTRUN_BUILD_DIR,
                                   KESTRUN_BUILD_DIR,
                                   "--setenv",
                                   kSandboxMarker,
                                   "1",
                                   "--chdir",
                                   "/",
                                   self,
                                   filter};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int output[2];
  if (pipe(output) != 0) return ::testing::AssertionFailure() << "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    dup2(output[1], 1);
    dup2(output[1], 2);
    close(output[0]);
    close(output[1]);
    execvp("bwrap", argv.data());
    _exit(127);
  }
  close(output[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(output[0]);
  int status = 0;
  waitpid(child, &status, 0);
  unlink(passwd.c_str());
  unlink(console.c_str());
  rmdir(scratch);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      text.find("[  PASSED  ] 1 test") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "sandboxed run failed:\n" << text;
}

}  // namespace feyda_test

#define KESTRUN_SANDBOXED(consoleUid)                        \
  do {                                                       \
    if (!::feyda_test::InSandbox()) {                        \
      ASSERT_TRUE(::feyda_test::RerunInSandbox(consoleUid)); \
      return;                                                \
    }                                                        \
  } while (0)
