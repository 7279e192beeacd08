#include "updater/quellix_documents.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "feyda/log_core/log_level.h"
#include "feyda/log_core/log_target_registry.h"
#include "feyda/log_core/logger.h"
#include "support/recording_logger.h"
#include "updater/update_filters.h"

namespace {

kestrun_test::MemoryTarget& WalkLog() {
  // Built and registered on first use only, so repeated calls do not register a second target. It
  // is never deleted, so the registered pointer stays valid until the process ends.
  static kestrun_test::MemoryTarget* target = [] {
    auto* t = new kestrun_test::MemoryTarget("QuellixDocuments", feyda::DEBUG);
    feyda::RegisterTarget(t);
    return t;
  }();
  return *target;
}

struct Walk {
  // The name matches that of the memory target, which is how the messages of this logger reach it.
  feyda::Logger log{"QuellixDocuments"};
  Walk() { WalkLog().messages.clear(); }
  std::string texts() const { return WalkLog().texts(); }
};

std::string Join(const std::set<std::string>& items) {
  std::string out;
  // A set iterates in sorted order, so channels read as B then A come out as "A;B;", and an empty
  // set gives "".
  for (const std::string& item : items) out += item + ";";
  return out;
}

TEST(QuellixDocuments, InstalledChannelsAreReadOrRefusedWithTheirMessage) {
  struct Case {
    const char* xml;
    bool ok;
    const char* channels;
    const char* message;  // the last message logged, "" for none
  };
  const Case cases[] = {
      {"<InstalledChannels><Channel ChannelID='B'/><Channel ChannelID='A' Other='x'/>"
       "</InstalledChannels>",
       true, "A;B;", ""},
      {"<InstalledChannels/>", true, "", ""},                     // no channel at all is fine
      {"<Other><Channel ChannelID='A'/></Other>", true, "", ""},  // nor is another document
      {"<InstalledChannels><Channel ChannelID='A'/><Channel Id='B'/></InstalledChannels>", false,
       "", "50 ChannelId attribute not found in parsing the Installed ChannelIds. Index(1)\n"},
      {"not xml", false, "", "50 Failure in parsing the XML from quellix. XML(not xml)\n"},
      {"", false, "", "50 Failure in parsing the XML from quellix. XML()\n"},
  };
  for (const Case& c : cases) {
    Walk w;
    std::set<std::string> channels;
    EXPECT_EQ(c.ok, updater::WalkInstalledChannels(c.xml, w.log, channels)) << c.xml;
    // A refused document leaves the set empty: in the row with one good and one bad Channel, A is
    // not reported although it came first. The index in the message counts from 0, so the second
    // Channel is Index(1).
    EXPECT_EQ(c.channels, Join(channels)) << c.xml;
    EXPECT_EQ(c.message, w.texts()) << c.xml;
  }
}

// The text starts right after the opening parenthesis because an XML declaration must be the very
// first thing in a document; a line break before it would make the XML malformed.
const char kUpdates[] = R"(<?xml version="1.0"?>
<Updates>
  <UpdateRef RefID="CorvaneSkyloom-6.0/6.3.0"/>
  <UpdateRef RefID="CorvaneFolioPressSK-2.0/2.1" />
  <UpdateRef RefID="CorvaneOrbit-25.0/25.2.0" Hide="true"/>
  <UpdateRef RefID="CorvaneOrbit-25.0/25.3.0" Hide="1"/>
  <UpdateRef RefID="CorvaneOrbit-25.0/25.4.0" WaitingForNewChannel="1"/>
  <UpdateRef RefID="CorvaneOrbit-25.0/25.5.0" WaitingForProductEvent="1"/>
  <UpdateRef RefID="CorvaneOther-1.0/1.1">
    <RecommendationList>
      <Recommendation><ChannelID>CorvaneWanted-2.0</ChannelID></Recommendation>
    </RecommendationList>
  </UpdateRef>
  <UpdateRef RefID="CorvaneApplicationManager-1.0/1.0.9">
    <InstallFiles><File><Name>CVAM_Installer.dmg</Name><ExecutableName>Install.app/Contents/MacOS/Install</ExecutableName></File></InstallFiles>
  </UpdateRef>
</Updates>)";

TEST(QuellixDocuments, AvailableUpdatesAreSkippedHiddenOrQueuedByTheirAttributes) {
  Walk w;
  // Entries are channel ids without the version: this one matches the update
  // "CorvaneFolioPressSK-2.0/2.1". The walk is given only the address, so the set has to outlive
  // it.
  const std::set<std::string> unsupported = {"CorvaneFolioPressSK-2.0"};
  updater::AvailableUpdatesWalk walk;
  walk.unsupportedChannels = &unsupported;
  // The filter asks for the Skyloom channel and one that the machine does not have yet.
  const std::set<std::string> filter = {"CorvaneSkyloom-6.0", "CorvaneWanted-2.0"};
  // The installed set is passed empty, so CorvaneWanted-2.0 counts as missing. CorvaneOther-1.0 is
  // not in the filter but recommends that channel, and is therefore kept.
  walk.isExcluded = [&](const std::string& channel, const std::set<std::string>& recommended) {
    return updater::IsChannelExcluded(true, filter, {}, channel, recommended);
  };
  ASSERT_TRUE(updater::WalkAvailableUpdates(kUpdates, w.log, walk)) << w.texts();
  // "Hide" equal to "true" hides nothing (only "1" does); the Orbit update of that row is then
  // put to the channel rule, which leaves it out. The self-update ignores the channel rule.
  EXPECT_EQ("CorvaneApplicationManager-1.0/1.0.9;CorvaneOther-1.0/1.1;CorvaneSkyloom-6.0/6.3.0;",
            Join(walk.channelDownloads));
  EXPECT_TRUE(walk.selfUpdateFound);
  // The version is the part of the RefID after the slash: "CorvaneApplicationManager-1.0/1.0.9"
  // gives "1.0.9".
  EXPECT_EQ("1.0.9", walk.selfUpdateVersion);
  EXPECT_EQ("CVAM_Installer.dmg", walk.selfUpdateFileName);
  EXPECT_EQ("Install.app/Contents/MacOS/Install", walk.selfUpdateExecutableName);
  // Messages come in document order. The 25.3.0 to 25.5.0 rows also belong to a channel outside
  // the filter, yet they log their attribute, so the attributes are tested before the channel
  // rule. Kept updates log nothing.
  EXPECT_EQ(
      "40 Update (CorvaneFolioPressSK-2.0/2.1) is not supported by Kestrun. Skipping processing "
      "of this update.\n"
      "30 Skipping the Update (CorvaneOrbit-25.0/25.2.0) as not applicable per command line "
      "options.\n"
      "20 Update (CorvaneOrbit-25.0/25.3.0) has 'Hide' attribute set. Quitting processing of this "
      "update.\n"
      "20 Update (CorvaneOrbit-25.0/25.4.0) has 'WaitingForNewChannel' attribute set. Quitting "
      "processing of this update.\n"
      "20 Update (CorvaneOrbit-25.0/25.5.0) has 'WaitingForProductEvent' attribute set. Quitting "
      "processing of this update.\n",
      w.texts());
}

TEST(QuellixDocuments, AvailableUpdatesThatLackWhatTheWalkNeedsFailIt) {
  struct Case {
    const char* xml;
    const char* message;
    const char* collected;  // what the walk collected before it stopped
  };
  // Node numbers count from 0. In the first row node 1 has no RefID, so the walk stops with A/1
  // already collected and never reaches C/1. A self-update fails without an ExecutableName, and
  // also when its RefID has no slash to take a version from.
  const Case cases[] = {
      {"<Updates><UpdateRef RefID='A/1'/><UpdateRef Ref='B/1'/><UpdateRef RefID='C/1'/></Updates>",
       "40 Failed to find the RefID attribute for UpdateRef node (1)\n", "A/1;"},
      {"<Updates><UpdateRef RefID='CorvaneApplicationManager-1.0/2.0'><InstallFiles><File>"
       "<Name>x.dmg</Name></File></InstallFiles></UpdateRef></Updates>",
       "50 Failed to find the self update information from UpdateRef node (0)\n", ""},
      {"<Updates><UpdateRef RefID='CorvaneApplicationManager-1.0'><InstallFiles><File>"
       "<Name>x.dmg</Name><ExecutableName>i</ExecutableName></File></InstallFiles></UpdateRef>"
       "</Updates>",
       "50 Failed to find the self update information from UpdateRef node (0)\n", ""},
      {"<Updates><UpdateRef RefID='A/1'>",
       "50 Failed to initialize the XMLParser from Updates XML.\n", ""},
      {"<Updates/>", "", ""},
  };
  for (const Case& c : cases) {
    Walk w;
    // With no unsupported set and no channel rule assigned, nothing is filtered out, which is why
    // A/1 is collected.
    updater::AvailableUpdatesWalk walk;
    // An empty expected message also stands for expected success, so a row cannot describe a
    // failure that logs nothing.
    EXPECT_EQ(c.message[0] == '\0', updater::WalkAvailableUpdates(c.xml, w.log, walk)) << c.xml;
    EXPECT_EQ(c.message, w.texts()) << c.xml;
    EXPECT_EQ(c.collected, Join(walk.channelDownloads)) << c.xml;
  }
}

// A large document is walked once along its elements; every update is seen.
TEST(QuellixDocuments, LargeAvailableUpdatesDocumentIsWalkedWhole) {
  std::string xml = "<Updates>";
  for (int i = 0; i < 50000; ++i) {
    // The number makes each RefID different; equal ids would collapse in the set and the count of
    // 50000 below would fail.
    xml += "<UpdateRef RefID='C" + std::to_string(i) +
           "/1'><RecommendationList><Recommendation>"
           "<ChannelID>R</ChannelID></Recommendation></RecommendationList></UpdateRef>";
  }
  xml += "</Updates>";
  Walk w;
  updater::AvailableUpdatesWalk walk;
  ASSERT_TRUE(updater::WalkAvailableUpdates(xml, w.log, walk));
  EXPECT_EQ(50000u, walk.channelDownloads.size());
}

}  // namespace
