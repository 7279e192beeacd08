/*
 * Runs Harbo::installBundleUpdate on a simulated Mac with a fake helper and checks how each helper
 * answer is reported. The wanted answer reaches the helper through gInstallCode, which must be set
 * before the install starts. Each case folds the two result lists, the captured output and any
 * unexpected helper call into one string, so a single comparison covers them all.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "harbo/exchange_files.h"
#include "harbo/harbo_update.h"
#include "unit/harbo/harbo_test_support.h"

namespace {

using harbo_test::Helper;
using harbo_test::OnSimulatedMac;

// The helper's answer to "install"; with 0 and 110 the "agent" leaves the marker unless the code
// is negative (then it answers the absolute value and leaves nothing).
int gInstallCode = 0;

int InstallingHelper(const char* bundleId, const char* action, const char* user,
                     const char* password) {
  harbo_test::FakeCheckWithProxy(bundleId, action, user, password);
  const int code = gInstallCode < 0 ? -gInstallCode : gInstallCode;
  // Code -110 returns 110 like the case before it but writes no marker, so only the marker
  // separates "installed" from "failed" there.
  if (gInstallCode >= 0 && (code == 0 || code == 110)) {
    harbo_test::WriteText(Harbo::InstallMarkerPath(bundleId), "");
  }
  return code;
}

TEST(InstallBundleUpdate, RecordsTheOutcomeTheHelperAndTheMarkerGive) {
  struct Case {
    int code;
    const char* outcome;  // installed / failed lists, then standard output
  };
  const Case cases[] = {
      {0, "installed T|\n*** Installing (T) ...\n*** Successfully installed (T) ...\n"},
      {110, "installed T|\n*** Installing (T) ...\n*** Successfully installed (T) ...\n"},
      {7, "failed T|\n*** Installing (T) ...\n*** Failed to install (T) ...\n"},
      {-110, "failed T|\n*** Installing (T) ...\n*** Failed to install (T) ...\n"},  // no marker
  };
  for (const Case& c : cases) {
    const std::string out = OnSimulatedMac([&] {
      gInstallCode = c.code;
      // Standard output goes to a file for the time of the install.
      std::fflush(stdout);
      FILE* captured = std::freopen("/private/tmp/stdout.txt", "w", stdout);
      if (captured == nullptr) return std::string("cannot capture standard output");
      std::set<std::string> installed;
      std::map<std::string, bool> failed;
      // Emptied so that the last message checked below comes from this install.
      harbo_test::KestrunLog().messages.clear();
      Harbo::installBundleUpdate({"com.corvane.pellum.vx", "T"}, installed, failed, "u", "p",
                                 nullptr, InstallingHelper, {2, std::chrono::milliseconds(10)});
      // Output sent to a file is buffered; unflushed text would be missing when the file is read
      // back.
      std::fflush(stdout);
      std::string result;
      for (const std::string& t : installed) result += "installed " + t;
      // A failed entry mapped to false adds " (false)", which no expected outcome contains, so the
      // value must be true.
      for (const auto& f : failed) result += "failed " + f.first + (f.second ? "" : " (false)");
      result += "|\n" + kestrun_test::ReadFile("/private/tmp/stdout.txt");
      // One "?" per call with another action or other credentials is enough to break the
      // comparison.
      for (const auto& call : Helper().calls) {
        if (call.action != "install" || call.user != "u" || call.password != "p") result += "?";
      }
      if (c.code == 7) {
        const auto& m = harbo_test::KestrunLog().messages;
        if (m.empty() || m.back().text != "ErrorCode Received from Harbo Agent = [7]") {
          result += "no error code logged";
        }
      }
      return result;
    });
    EXPECT_EQ(c.outcome, out) << c.code;
  }
}

}  // namespace
