/*
 * Drives the display-name lookup and the update checks in Harbo with scripted helper functions in
 * place of the agent's library. The checks run inside OnSimulatedMac, whose body hands back one
 * string, so return values, helper calls, recorded updates and log messages are packed into text
 * and compared as such. Helper() holds the codes and version files to answer with and collects the
 * calls. Versions and bundle lists are process-wide in Harbo, and a product check can rewrite the
 * list it walks.
 */
#include "harbo/harbo_update.h"

#include <gtest/gtest.h>

#include "harbo/exchange_files.h"
#include "unit/harbo/harbo_test_support.h"

namespace {

using harbo_test::Helper;
using harbo_test::KestrunLog;
using harbo_test::OnSimulatedMac;

TEST(UpdateDisplayName, FollowsTheTableTopToBottom) {
  // The versions are changed here outside OnSimulatedMac, in the test process itself, so they must
  // be put back for the tests that follow.
  harbo_test::SavedHarboState saved;
  Harbo::pellumVersion = "20.0";
  Harbo::lectraVersion = "17.0";
  struct Case {
    const char* bundleId;
    const char* name;
  };
  // The year is taken by position, not parsed: "com.corvane.pellum.20" ends in the four characters
  // "m.20", so its name is "CorvanePellum" + "m.20" + "-20.0".
  const Case cases[] = {
      {"com.corvane.HarboVXHelper", "CorvaneHarboVXHelper"},
      {"com.corvane.pellum.vx", "CorvanePellumVX-20.0"},
      {"com.corvane.pellum.2015", "CorvanePellum2015-20.0"},
      {"com.corvane.pellum.2020", "CorvanePellum2020-20.0"},
      {"com.corvane.pellum.servicesupdater.vx", "CorvanePellumServicesUpdaterVX-20.0"},
      {"com.corvane.pellum.servicesupdater.2020", "CorvanePellumServicesUpdater2020-20.0"},
      {"com.corvane.lectra.vx", "CorvaneLectraVX-17.0"},
      {"com.corvane.lectra.2017", "CorvaneLectra2017-17.0"},
      {"com.corvane.lectra.servicesupdater.vx", "CorvaneLectraServicesUpdaterVX-17.0"},
      {"com.corvane.lectra.servicesupdater.2015", "CorvaneLectraServicesUpdater2015-17.0"},
      {"com.corvane.pellum.20", "CorvanePellumm.20-20.0"},  // last four of the shortest match
      {"com.corvane.harbovxhelper", ""},                    // equality is exact
      {"com.corvane.pellum.VX", ""},
      {"com.corvane.pellum.servicesupdater.19x", ""},
      {"com.corvane.lectra", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, Harbo::updateDisplayName(c.bundleId)) << c.bundleId;
  }
}

// What checkProductUpdates asked the helper for, on a simulated Mac where every check answers 0.
std::string CheckedIdentifiers(const std::string& version) {
  // The result is the identifiers of the first pass, "| ", those of the second, "| ", and then the
  // list as the checks left it.
  return OnSimulatedMac([&] {
    Harbo::pellumVersion = version;
    Harbo::PDFUpdateMap updates;
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {  // the rewrite holds for later checks too
      Helper().calls.clear();
      if (!Harbo::checkProductUpdates("Pellum", updates, "u", "p", nullptr,
                                      harbo_test::FakeCheckWithProxy)) {
        return std::string("check failed");
      }
      for (const auto& call : Helper().calls) out += call.bundleId + " ";
      out += "| ";
    }
    for (const std::string& id : Harbo::pellumBundleIds) out += id + " ";
    return out;
  });
}

TEST(CheckProductUpdates, RewritesTheYearEntriesForLaterVersions) {
  struct Case {
    const char* version;
    const char* year;
  };
  // Above 15 the year is 2000 plus the major version, so 17.0 gives 2017. The 9.0 row comes after
  // 20.0 yet expects 2015 again, so the rows rely on each OnSimulatedMac run starting from a list
  // that is not yet rewritten.
  const Case cases[] = {
      {"15.0", "2015"},                                     // 15 is not above 15: unchanged
      {"17.0", "2017"}, {"20.0", "2020"}, {"9.0", "2015"},  // "9." reads as 9
      {"x5", "2015"},                                       // not a number
  };
  for (const Case& c : cases) {
    const std::string y = c.year;
    const std::string ids = "com.corvane.pellum.vx com.corvane.pellum." + y +
                            " com.corvane.pellum.servicesupdater.vx "
                            "com.corvane.pellum.servicesupdater." +
                            y + " ";
    EXPECT_EQ(ids + "| " + ids + "| " + ids, CheckedIdentifiers(c.version)) << c.version;
  }
}

TEST(CheckProductUpdates, HarboHelperFirstAndStopsAtTheFirstFailure) {
  const std::string out = OnSimulatedMac([] {
    Harbo::PDFUpdateMap updates;
    // The walk over Lectra's identifiers must end at this one; whatever follows it in the list
    // must not be asked about.
    Helper().codes["com.corvane.lectra.2015"] = 104;
    std::string result;
    result +=
        Harbo::checkProductUpdates("CorvaneHarbo", updates, "", "", harbo_test::FakeCheck, nullptr)
            ? "T"
            : "F";
    result += Harbo::checkProductUpdates("Lectra", updates, "", "", harbo_test::FakeCheck, nullptr)
                  ? "T"
                  : "F";
    // A product name that matches nothing succeeds without any helper, whereas a single identifier
    // with both helper functions null fails: the last "T" and "F" of "TFTF".
    result += Harbo::checkProductUpdates("Other", updates, "", "", nullptr, nullptr) ? "T" : "F";
    result += Harbo::checkBundleUpdates("com.corvane.lectra.vx", updates, "", "", nullptr, nullptr)
                  ? "T"
                  : "F";
    for (const auto& call : Helper().calls) result += " " + call.bundleId + ":" + call.action;
    return result;
  });
  EXPECT_EQ(
      "TFTF com.corvane.HarboVXHelper:list com.corvane.lectra.vx:list "
      "com.corvane.lectra.2015:list",
      out);
}

// One answer of the helper to "list" and what the check makes of it.
TEST(CheckBundleUpdates, ActsOnEachHelperCode) {
  struct Case {
    int code;
    const char* versionFile;  // written by the helper; null: none
    bool ok;
    const char* recorded;  // display text recorded; empty: nothing
    // A null pointer leaves the message unchecked.
    const char* log;       // the last message, "level text"; empty: none
  };
  // Codes 0 and 111 both count as success without an update. 110 promises a version file, and
  // success then depends on what can be read from it. The other codes fail, 101 and 106 without a
  // message.
  const Case cases[] = {
      {0, nullptr, true, "",
       "30 Harbo CheckForUpdates completed successfully for (com.corvane.pellum.vx), but no "
       "updates were found available"},
      {111, nullptr, true, "",
       "30 Harbo CheckForUpdates completed successfully for (com.corvane.pellum.vx), but no "
       "updates were found available"},
      {100, nullptr, false, "",
       "50 Harbo CheckForUpdates failed for (com.corvane.pellum.vx) ErrorCode=(100)."},
      {102, nullptr, false, "",
       "50 Harbo CheckForUpdates failed for (com.corvane.pellum.vx) ErrorCode=(102)."},
      {105, nullptr, false, "",
       "50 Harbo CheckForUpdates failed for (com.corvane.pellum.vx) ErrorCode=(105)."},
      {101, nullptr, false, "", ""},  // failure without a message
      {106, nullptr, false, "", ""},
      {110, "21.001.20145", true, "CorvanePellumVX-21.0/21.001.20145",
       "30 Harbo CheckForUpdates completed successfully for (com.corvane.pellum.vx) and updates "
       "are found available"},
      // Nothing of the text is trimmed, but control characters are not shown.
      {110, " 21.0 \x1b[2J\r\n", true, "CorvanePellumVX-21.0/ 21.0 [2J", nullptr},
      // An empty version after the helper said an update exists: the check failed.
      {110, "", false, "",
       "50 Updates were found available for (com.corvane.pellum.vx), but the update version "
       "information is empty."},
      {110, nullptr, false, "",
       "50 Updates were found available for (com.corvane.pellum.vx), but we could not read the "
       "update version information."},
  };
  for (const Case& c : cases) {
    const std::string out = OnSimulatedMac([&] {
      harbo_test::SavedHarboState saved;
      Harbo::pellumVersion = "21.0";
      const std::string id = "com.corvane.pellum.vx";
      Helper().codes[id] = c.code;
      // The helper writes through WriteText, which creates with O_EXCL. If the check left the
      // "old" file planted below in place, the helper's write would fail and "old" would be read
      // as the version.
      if (c.versionFile != nullptr) Helper().writes[id] = c.versionFile;
      // A version file of an earlier run is removed before the helper is asked.
      harbo_test::WriteText(Harbo::VersionFilePath(id), "old");
      Harbo::PDFUpdateMap updates;
      // KestrunLog() registers its target on first use, so this call must come before the check
      // for the messages to be captured.
      KestrunLog().messages.clear();
      const bool ok =
          Harbo::checkBundleUpdates(id, updates, "", "", nullptr, harbo_test::FakeCheckWithProxy);
      std::string result = ok ? "ok|" : "failed|";
      for (const auto& u : updates) result += u.second;
      result += "|";
      const auto& messages = KestrunLog().messages;
      if (!messages.empty()) {
        result += std::to_string(messages.back().level) + " " + messages.back().text;
      }
      result += access(Harbo::VersionFilePath(id).c_str(), F_OK) == 0 ? "|left" : "|gone";
      return result;
    });
    std::string expected = std::string(c.ok ? "ok|" : "failed|") + c.recorded + "|";
    if (c.log != nullptr) {
      expected += c.log;
      // With the rows above the file ends up gone: without code 110 the helper writes none and the
      // old one was removed beforehand, and with 110 the file is removed once it has been read.
      EXPECT_EQ(expected + (c.versionFile != nullptr && c.code != 110 ? "|left" : "|gone"), out)
          << c.code;
    } else {
      // Position 0 means that the output starts with the expected text; the message after it may
      // be anything, so the file's state is looked for separately.
      EXPECT_EQ(0u, out.find(expected)) << c.code << ": " << out;
      EXPECT_NE(std::string::npos, out.find("|gone")) << c.code << ": " << out;
    }
  }
}

// What a hostile local user (uid 501) plants at the version file's path after Kestrun deleted it
// and before it reads the agent's answer.
const char* gPlant = "";

// Runs inside checkBundleUpdates at the point where the agent would write its file, so the plant
// lands after the cleanup and before the read. It returns 110 whatever it planted, which makes the
// check go on to read the path.
int PlantingHelper(const char* bundleId, const char*, const char*, const char*) {
  const std::string path = Harbo::VersionFilePath(bundleId);
  const std::string plant = gPlant;
  if (plant == "root") {
    harbo_test::WriteText(path, "21.5");
  } else if (plant == "fifo") {
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain blocking open would hang the test.
    harbo_test::AsOtherUser([&] { return mkfifo(path.c_str(), 0644) == 0; });
  } else if (plant == "hardlink") {
    // The linked file is regular and root's own, so neither type nor owner gives it away; its link
    // count of 2 does.
    harbo_test::WriteText("/private/tmp/root-secret", "secret");
    // Where the system lets any user link to root's files (no protected hard links), this is a
    // user's doing; the file itself is root's.
    link("/private/tmp/root-secret", path.c_str());
  } else {
    harbo_test::AsOtherUser([&] {
      return plant == "user" ? harbo_test::WriteText(path, "99.9 fake")
                             : symlink("/private/tmp/root-secret", path.c_str()) == 0;
    });
    // A symbolic link can be made before its target exists. The target is there by the time the
    // path is read, so following the link would yield "secret" as the version.
    harbo_test::WriteText("/private/tmp/root-secret", "secret");
  }
  return 110;
}

TEST(CheckBundleUpdates, RefusesAVersionFileThatIsNotRoots) {
  struct Case {
    const char* plant;
    const char* warning;  // empty: accepted
  };
  // The FIFO and the symbolic link are also made by user 501, yet their expected reasons name the
  // kind of file, so the kind has to be judged before the owner.
  const Case cases[] = {
      {"root", ""},
      {"user", "it belongs to user 501, not to the administrator"},
      {"link", "it is a symbolic link"},
      {"hardlink", "it has more than one link"},
      {"fifo", "it is not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string out = OnSimulatedMac([&] {
      gPlant = c.plant;
      Harbo::PDFUpdateMap updates;
      KestrunLog().messages.clear();
      const bool ok = Harbo::checkBundleUpdates("com.corvane.pellum.vx", updates, "", "", nullptr,
                                                PlantingHelper);
      std::string result = ok ? "ok" : "failed";
      for (const auto& u : updates) result += " " + u.second;
      for (const auto& m : KestrunLog().messages) {
        // Leaves out the level 30 success message, so an accepted file adds no line.
        if (m.level >= 40) result += "\n" + std::to_string(m.level) + " " + m.text;
      }
      return result;
    });
    if (*c.warning == '\0') {
      // The body sets no version, so 15.0 is the value pellumVersion starts with.
      EXPECT_EQ("ok CorvanePellumVX-15.0/21.5", out);
      continue;
    }
    // A refusal logs twice, in this order: a warning with the reason, then the error that fails
    // the check.
    EXPECT_EQ(std::string("failed\n40 Ignoring the Harbo agent's file "
                          "(/private/tmp/com.corvane.pellum.vx.upd.version.txt): ") +
                  c.warning +
                  "\n50 Updates were found available for (com.corvane.pellum.vx), but we could "
                  "not read the update version information.",
              out)
        << c.plant;
  }
}

}  // namespace
