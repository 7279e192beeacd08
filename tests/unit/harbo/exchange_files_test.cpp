#include "harbo/exchange_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "harbo/harbo_update.h"
#include "support/mac_tree.h"
#include "unit/harbo/harbo_test_support.h"

namespace {

using harbo_test::KestrunLog;
using harbo_test::OnSimulatedMac;

TEST(VersionDisplayText, DropsControlCharactersOnly) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"21.001.20145", "21.001.20145"},
      {" 21.0 \n", " 21.0 "},              // spaces stay, nothing is trimmed
      {"1\x1b[31m2\x7f\t3\r", "1[31m23"},  // C0 and DEL
      {std::string("a\0b", 3), "ab"},      // NUL
      {"v\xc2\x85w\xc2\x9f", "vw"},        // C1 controls in UTF-8
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"ok\xe2\x80", "ok"},  // a sequence cut off at the end
      {"\x80x\xc2", "x"},    // bytes of no sequence
      {"\xc2\x01\x85", ""},  // dropping never joins bytes into a control character
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Harbo::VersionDisplayText(c.bytes)) << c.bytes;
}

TEST(ReadVersionFile, ReadsAtMostTheCap) {
  const std::string out = OnSimulatedMac([] {
    const std::string path = "/private/tmp/big.upd.version.txt";
    harbo_test::WriteText(path, std::string(10000, '7'));
    std::string bytes;
    feyda::Logger log = feyda::KestrunLogger();
    const Harbo::ExchangeFile state = Harbo::ReadVersionFile(path, bytes, log);
    return std::to_string(static_cast<int>(state)) + " " + std::to_string(bytes.size());
  });
  EXPECT_EQ("1 4096", out);
}

// The Harbo agent's bundle with a runnable executable (a copy of sleep).
void WriteAgentBundle(const std::string& tree) {
  const std::string bundle =
      tree + "/Library/Application Support/Corvane/HarboVX/Unit Test/Pellum Updater.app";
  inventory_test::WriteBundle(bundle, {{{"CFBundleIdentifier", "com.corvane.HarboVX"},
                                        {"CFBundleExecutable", "Pellum Updater"}},
                                       {inventory_test::kX86_64}});
  std::filesystem::copy_file("/usr/bin/sleep", bundle + "/Contents/MacOS/Pellum Updater",
                             std::filesystem::copy_options::overwrite_existing);
  chmod((bundle + "/Contents/MacOS/Pellum Updater").c_str(), 0755);
}

// Starts the agent and returns once it runs the agent's program: the pipe closes on exec.
pid_t StartAgent(const char* seconds, bool asUser) {
  int execed[2];
  if (pipe2(execed, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(execed[0]);
    if (asUser && (setgid(20) != 0 || setuid(501) != 0)) _exit(2);
    const char* path =
        "/Library/Application Support/Corvane/HarboVX/Unit Test/Pellum Updater.app/Contents/MacOS/"
        "Pellum Updater";
    execl(path, path, seconds, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(execed[1]);
  char ignored;
  while (child > 0 && read(execed[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(execed[0]);
  return child;
}

TEST(WaitForHarboResult, WaitsForTheAgentAndTrustsOnlyRootsMarker) {
  struct Case {
    const char* marker;  // "root", "user", "link" or "none"
    bool agent;          // an agent runs for a while
    const char* result;
    bool userAgent = false;  // the "agent" is a copy that uid 501 runs
  };
  const Case cases[] = {
      {"root", true, "ok waited gone"},  // the marker and the version file are removed
      {"root", false, "ok gone"},
      {"none", false, "failed"},
      {"user", true, "failed waited warned"},
      {"link", false, "failed warned"},
      // A user's copy of the agent is not waited for.
      {"none", false, "failed", true},
  };
  for (const Case& c : cases) {
    const std::string out = OnSimulatedMac(
        [&] {
          const std::string id = "com.corvane.pellum.vx";
          const std::string marker = Harbo::InstallMarkerPath(id);
          harbo_test::WriteText(Harbo::VersionFilePath(id), "21.0");
          const std::string plant = c.marker;
          if (plant == "root") harbo_test::WriteText(marker, "");
          if (plant == "user") {
            harbo_test::AsOtherUser([&] { return harbo_test::WriteText(marker, ""); });
          }
          if (plant == "link") {
            harbo_test::AsOtherUser([&] { return symlink("/etc/passwd", marker.c_str()) == 0; });
          }
          pid_t agent = -1;
          if (c.agent || c.userAgent) agent = StartAgent("0.4", c.userAgent);
          const bool seen = Harbo::isHarboUpdaterRunning();
          KestrunLog().messages.clear();
          const auto start = std::chrono::steady_clock::now();
          // Many short rounds: the wait ends once the agent has gone, long before the last one.
          const bool ok = Harbo::waitForHarboResult(id, {1000, std::chrono::milliseconds(20)});
          const auto waited = std::chrono::steady_clock::now() - start;
          if (agent > 0) waitpid(agent, nullptr, 0);
          std::string result = ok ? "ok" : "failed";
          if (seen && waited >= std::chrono::milliseconds(250)) result += " waited";
          if (c.userAgent && waited >= std::chrono::milliseconds(250)) result += " waited";
          if (c.agent != seen) result += " running?";
          if (waited > std::chrono::seconds(10)) result += " no early stop";
          if (ok && access(marker.c_str(), F_OK) != 0 &&
              access(Harbo::VersionFilePath(id).c_str(), F_OK) != 0) {
            result += " gone";
          }
          for (const auto& m : KestrunLog().messages) {
            if (m.level == 40 && m.text.find(marker) != std::string::npos) result += " warned";
          }
          return result;
        },
        WriteAgentBundle);
    EXPECT_EQ(c.result, out) << c.marker << (c.agent ? " with agent" : "");
  }
}

// An agent that never ends is waited for through the last round only.
TEST(WaitForHarboResult, GivesUpAfterTheLastRound) {
  const std::string out = OnSimulatedMac(
      [] {
        const pid_t agent = StartAgent("30", false);
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            Harbo::waitForHarboResult("com.corvane.pellum.vx", {5, std::chrono::milliseconds(40)});
        const auto waited = std::chrono::steady_clock::now() - start;
        const bool running = Harbo::isHarboUpdaterRunning();
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
        std::string result = ok ? "ok" : "failed";
        if (waited >= std::chrono::milliseconds(200)) result += " after the rounds";
        if (waited > std::chrono::seconds(10)) result += " too late";
        if (running) result += " agent still running";
        return result;
      },
      WriteAgentBundle);
  EXPECT_EQ("failed after the rounds agent still running", out);
}

}  // namespace
