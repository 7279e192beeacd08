#include "frontend/run_driver.h"

#include <gtest/gtest.h>

#include "support/sandboxed_test.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The process list shows the argv strings as they are in memory; once the driver has read the
// proxy password none of its characters may remain there, in any occurrence of the option.
TEST(RunDriver, OverwritesTheProxyPasswordInArgv) {
  KESTRUN_SANDBOXED(0);  // the run writes its log in the user's home folder
  std::vector<std::string> words = {"kestrun", "--proxyUserName=admin",
                                    "--proxyPassword=first-S3cret", "--action=list",
                                    "--proxyPassword=second-S3cret"};
  std::vector<std::vector<char>> buffers;
  for (const std::string& w : words) {
    buffers.emplace_back(w.begin(), w.end());
    buffers.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& b : buffers) argv.push_back(b.data());
  argv.push_back(nullptr);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunDriver(static_cast<int>(words.size()), argv.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  for (const auto& b : buffers) {
    const std::string raw(b.begin(), b.end());  // every byte, terminators included
    EXPECT_EQ(std::string::npos, raw.find("S3cret")) << raw;
    EXPECT_EQ(std::string::npos, raw.find("first")) << raw;
  }
  // The user name is not a secret and stays readable.
  EXPECT_EQ(std::string("admin"),
            std::string(buffers[1].data() + std::strlen("--proxyUserName") + 1));
}

}  // namespace
