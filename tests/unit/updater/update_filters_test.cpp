#include "updater/update_filters.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

std::string Join(const std::set<std::string>& items) {
  std::string out;
  bool first = true;
  for (const std::string& item : items) {
    out += (first ? "" : " ") + item;
    first = false;
  }
  return out;
}

std::string Join(const std::map<std::string, std::set<std::string>>& filter) {
  std::string out;
  for (const auto& [code, versions] : filter) {
    out += (out.empty() ? "" : " ") + code + "=" + Join(versions);
  }
  return out;
}

// The command line's two lists through the three populate operations and the path switches, as
// the update run applies them, on a machine whose installed Pellum (when any) is 24.0.
TEST(UpdateFilters, CommandLineListsSetSwitchesFiltersAndPaths) {
  struct Case {
    const char* channels;
    const char* products;
    bool pellumInstalled;
    // expected
    bool pdfFound;
    bool pellum, lectra;
    const char* pellumVersion;  // "15.0" is the value before anything sets it
    const char* lectraVersion;
    const char* productsLeft;
    const char* channelFilter;
    const char* productFilter;
    bool channelPath, tarnPath;
  };
  const Case cases[] = {
      // No filter: all three paths run; Pellum only when one is installed, Lectra never.
      {"", "", true, false, true, false, "24.0", "15.0", "", "", "", true, true},
      {"", "", false, false, false, false, "15.0", "15.0", "", "", "", true, true},
      // Channels only: the Tarn path and Pellum are off.
      {"CH-A,CH-B", "", true, false, false, false, "15.0", "15.0", "", "CH-A CH-B", "", true,
       false},
      // Products only: the channel path is off.
      {"", "PRDA#24.0", true, false, false, false, "15.0", "15.0", "PRDA#24.0", "", "PRDA=24.0",
       false, true},
      // Pellum or Lectra alone, with and without a version: both other paths are off.
      {"", "PLMP#21.0", true, true, true, false, "21.0", "15.0", "", "", "", false, false},
      {"", "PLMP", true, true, true, false, "24.0", "15.0", "", "", "", false, false},
      {"", "LCT#23.0", true, true, false, true, "15.0", "23.0", "", "", "", false, false},
      {"", "LCT", false, true, false, true, "15.0", "15.0", "", "", "", false, false},
      // A PDF entry and a Tarn product: Pellum with its detected version, the Tarn path runs.
      {"", "PLMP,PRDA#24.0", true, true, true, false, "24.0", "15.0", "PRDA#24.0", "", "PRDA=24.0",
       false, true},
      // Only the first two pieces of an entry count.
      {"", "PRDA#24.0#x", true, false, false, false, "15.0", "15.0", "PRDA#24.0#x", "", "PRDA=24.0",
       false, true},
      // A code without a version keeps every version; codes are case-sensitive.
      {"", "PRDA,plmp", true, false, false, false, "15.0", "15.0", "PRDA,plmp", "",
       "PRDA= plmp=", false, true},
      // Empty entries are ignored: a list of separators is no list at all.
      {"", ",", true, false, true, false, "24.0", "15.0", "", "", "", true, true},
      {"", "PRDA#24.0,,#25.0,", true, false, false, false, "15.0", "15.0", "PRDA#24.0", "",
       "PRDA=24.0", false, true},
      // An empty version counts as none.
      {"", "PLMP#,PRDA#", true, true, true, false, "24.0", "15.0", "PRDA#", "", "PRDA=", false,
       true},
      // Both lists: every path keeps running.
      {"CH-A", "PRDA", true, false, false, false, "15.0", "15.0", "PRDA", "CH-A", "PRDA=", true,
       true},
      // An empty piece of the channel list is a channel id like any other.
      {"CH-A,", "", true, false, false, false, "15.0", "15.0", "", " CH-A", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("channels '") + c.channels + "' products '" + c.products + "'");
    std::string pellumVersion = "15.0";
    std::string lectraVersion = "15.0";
    updater::PdfProductSwitches switches;
    switches.pellumVersion = &pellumVersion;
    switches.lectraVersion = &lectraVersion;
    const auto detect = [&](updater::PdfProduct product) {
      if (product != updater::PdfProduct::Pellum || !c.pellumInstalled) return false;
      pellumVersion = "24.0";
      return true;
    };

    std::string products = c.products;
    const updater::ProductListScan scan =
        updater::PopulatePdfProductFilters(c.channels, products, ",", "#", switches, detect);
    std::set<std::string> channelFilter = {"stale"};
    updater::PopulateChannelFilterSet(c.channels, ",", channelFilter);
    std::map<std::string, std::set<std::string>> productFilter = {{"stale", {}}};
    updater::PopulateProductVersionFilter(products, ",", "#", productFilter);
    const updater::PathSwitches paths =
        updater::ChoosePathSwitches(c.channels, products, scan.pdfEntryFound);

    EXPECT_EQ(c.pdfFound, scan.pdfEntryFound);
    EXPECT_EQ(c.pellum, switches.pellumEnabled);
    EXPECT_EQ(c.lectra, switches.lectraEnabled);
    EXPECT_EQ(c.pellumVersion, pellumVersion);
    EXPECT_EQ(c.lectraVersion, lectraVersion);
    EXPECT_EQ(c.productsLeft, products);
    EXPECT_EQ(c.channelFilter, Join(channelFilter));
    EXPECT_EQ(c.productFilter, Join(productFilter));
    EXPECT_EQ(c.channelPath, !paths.disableQuellixChannels);
    EXPECT_EQ(c.tarnPath, !paths.disableTarnProducts);
  }
}

// Which Tarn updates a product list keeps, by product code and base version.
TEST(UpdateFilters, ProductListKeepsTheNamedBaseVersions) {
  struct Case {
    const char* list;
    const char* code;
    const char* baseVersion;
    bool kept;
  };
  const Case cases[] = {
      {"PRDA", "PRDA", "24.0", true},  // no version: every update of the product
      {"PRDA#24.0", "PRDA", "24.0", true},
      {"PRDA#24.0", "PRDA", "25.0", false},
      {"PRDA#24.0,PRDA#25.0", "PRDA", "25.0", true},
      {"PRDA#", "PRDA", "24.0", false},  // the empty version joins the set
      {"PRDA#", "PRDA", "", true},
      {"PRDA,PRDA#24.0", "PRDA", "25.0", false},
      {"PRDB", "PRDA", "24.0", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::set<std::string>> filter;
    updater::PopulateProductVersionFilter(c.list, ",", "#", filter);
    EXPECT_EQ(c.kept, updater::IsProductKept(filter, c.code, c.baseVersion))
        << c.list << " " << c.code << " " << c.baseVersion;
  }
}

TEST(UpdateFilters, ChannelRuleKeepsRequestedChannelsAndTheUpdatesThatBringThem) {
  const std::set<std::string> installed = {"CH-A", "CH-B"};
  struct Case {
    bool enabled;
    std::set<std::string> filter;
    const char* channel;
    std::set<std::string> recommends;
    bool excluded;
  };
  const Case cases[] = {
      {true, {}, "CH-A", {}, false},                     // no filter keeps everything
      {true, {"CH-A"}, "CH-A", {}, false},               // a named channel is kept
      {true, {"CH-A"}, "CH-B", {}, true},                // another one is not
      {true, {"CH-N"}, "CH-B", {"CH-N"}, false},         // it brings a requested, missing channel
      {true, {"CH-A"}, "CH-B", {"CH-A"}, true},          // the requested channel is there already
      {true, {"CH-N"}, "CH-B", {"CH-M", "CH-X"}, true},  // it brings only unrequested ones
      {false, {}, "CH-A", {}, true},                     // the channel path is off
      {false, {"CH-A"}, "CH-A", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.excluded,
              updater::IsChannelExcluded(c.enabled, c.filter, installed, c.channel, c.recommends))
        << c.channel << " with filter " << Join(c.filter) << " recommending " << Join(c.recommends);
  }
}

TEST(UpdateFilters, ProductRuleNamesTheInstalledBaseVersion) {
  const std::map<std::string, std::set<std::string>> filter = {{"PRDA", {"24.0"}}, {"ORBT", {}}};
  EXPECT_TRUE(updater::ProductRuleApplies(true, filter));
  EXPECT_FALSE(updater::ProductRuleApplies(true, {}));
  EXPECT_TRUE(updater::ProductRuleApplies(false, {}));  // Tarn off: the empty filter keeps nothing
  EXPECT_TRUE(updater::IsProductKept(filter, "PRDA", "24.0"));
  EXPECT_FALSE(updater::IsProductKept(filter, "PRDA", "25.0"));
  EXPECT_TRUE(updater::IsProductKept(filter, "ORBT", "25.0"));
  EXPECT_FALSE(updater::IsProductKept(filter, "CSHR", "4.0"));
  EXPECT_FALSE(updater::IsProductKept({}, "PRDA", "24.0"));
}

TEST(UpdateFilters, ChannelOfAnUpdateIsItsIdUpToTheLastSlash) {
  EXPECT_EQ("CorvaneSkyloom-6.0", updater::ChannelOfUpdate("CorvaneSkyloom-6.0/6.2.1"));
  EXPECT_EQ("a/b", updater::ChannelOfUpdate("a/b/c"));
  EXPECT_EQ("solo", updater::ChannelOfUpdate("solo"));
  EXPECT_EQ("", updater::ChannelOfUpdate("/x"));
}

}  // namespace
