#pragma once

// Runs a whole test again in a bubblewrap sandbox (support/bwrap.h) that also has fresh /Users,
// /Applications and /System folders, a password database that adds the user "tester" (uid 501,
// home /Users/tester) and a /dev/console owned by the chosen console user. Tests that construct
// log targets need it: a target looks up (and creates) the console user's logs folder and the
// system's standard folders, which must never happen on the host.
//
// Use: KESTRUN_SANDBOXED(consoleUid); as the first statement of a test body. Outside the sandbox
// it runs the same test again inside and passes or fails with it; inside it does nothing.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bwrap.h"
#include "support/temp_dir.h"

namespace kestrun_test {

constexpr unsigned kTesterUid = 501;
constexpr unsigned kTesterGid = 20;
constexpr char kTesterHome[] = "/Users/tester";
constexpr char kSandboxMarker[] = "KESTRUN_UNIT_SANDBOX";

inline bool InSandbox() { return std::getenv(kSandboxMarker) != nullptr; }

// Runs the current test in the sandbox; the console device belongs to `consoleUid` (0: nobody is
// logged in).
inline ::testing::AssertionResult RerunInSandbox(unsigned consoleUid) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  TempDir scratch;
  const std::string passwd = scratch / "passwd";
  const std::string console = scratch / "console";
  {
    // The host's accounts, without any that would shadow the tester's name or uid.
    std::ofstream out(passwd);
    std::istringstream host(ReadFile("/etc/passwd"));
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
  const std::string self = SelfPath();
  if (self.empty()) return ::testing::AssertionFailure() << "cannot find the test program";

  std::vector<std::string> args = BwrapBaseArguments();
  args.insert(args.end(),
              {"--ro-bind",    passwd,         "/etc/passwd", "--ro-bind",       console,
               "/dev/console", "--dir",        "/Users",      "--dir",           "/Applications",
               "--dir",        "/System",      "--ro-bind",   KESTRUN_BUILD_DIR, KESTRUN_BUILD_DIR,
               "--setenv",     kSandboxMarker, "1",           "--chdir",         "/",
               self,           filter});
  std::string text;
  const int status = RunBwrap(args, &text);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      text.find("[  PASSED  ] 1 test") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "sandboxed run failed:\n" << text;
}

}  // namespace kestrun_test

#define KESTRUN_SANDBOXED(consoleUid)                          \
  do {                                                         \
    if (!::kestrun_test::InSandbox()) {                        \
      ASSERT_TRUE(::kestrun_test::RerunInSandbox(consoleUid)); \
      return;                                                  \
    }                                                          \
  } while (0)
