#include "frontend/run_driver.h"

#include <gtest/gtest.h>

#include "support/sandboxed_test.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The process list shows the argv strings as they are in memory; once the driver has run none of
// the proxy password's characters may remain there, in any occurrence of the option, also in
// those that help or a parsing error kept the walk from reading.
TEST(RunDriver, OverwritesTheProxyPasswordInArgv) {
  KESTRUN_SANDBOXED(0);  // the run writes its log in the user's home folder
  const std::vector<std::vector<std::string>> cases = {
      {"--proxyUserName=admin", "--proxyPassword=first-S3cret", "--action=list",
       "--proxyPassword=second-S3cret"},
      {"--proxyUserName=admin", "-h", "--proxyPassword=first-S3cret"},
      {"--proxyUserName=admin", "--bogus", "--proxyPassword=first-S3cret", "word"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> words = {"kestrun"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<std::vector<char>> buffers;
    for (const std::string& w : words) {
      buffers.emplace_back(w.begin(), w.end());
      buffers.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& b : buffers) argv.push_back(b.data());
    argv.push_back(nullptr);

    // One run per process, as in the program: the run's log target lives until the process ends.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      RunDriver(static_cast<int>(words.size()), argv.data());
      bool wiped = true;
      for (const auto& b : buffers) {
        const std::string raw(b.begin(), b.end());  // every byte, terminators included
        wiped = wiped && raw.find("S3cret") == std::string::npos &&
                raw.find("first") == std::string::npos;
      }
      // The user name is not a secret and stays readable.
      const bool nameKept =
          std::string(buffers[1].data() + std::strlen("--proxyUserName") + 1) == "admin";
      _exit(wiped && nameKept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << options[1] << ": " << status;
  }
}

// The program takes the passwords in its first code, long before the driver runs: the driver then
// works with the copies (here: a password without a user name is still refused), and argv holds
// nothing of them from the first call on.
TEST(RunDriver, UsesThePasswordsTakenAtTheStart) {
  KESTRUN_SANDBOXED(0);
  char program[] = "kestrun";
  char password[] = "--proxyPassword=early-S3cret";
  char* argv[] = {program, password, nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char errors[] = "/tmp/run-driver-errors-XXXXXX";
    const int errorsFd = mkstemp(errors);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(errorsFd, 2);
    TakeProxyPasswords(2, argv);
    const bool wipedAtOnce =
        std::string(password, sizeof password - 1).find("S3cret") == std::string::npos;
    const int code = RunDriver(2, argv);
    std::fflush(stderr);
    char text[4096] = {};
    const ssize_t got = pread(errorsFd, text, sizeof text - 1, 0);
    const bool refused =
        got > 0 && std::strstr(text, "Proxy Password specified without Proxy UserName.\n");
    _exit(wipedAtOnce && code == 1 && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
