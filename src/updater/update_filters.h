#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

// The rules that turn the command line's channel and product lists into the updater's filters,
// and the rules the filters apply to single updates. They work on the state they are given, so the
// updater's operations and the update run share one definition and a test can drive them directly.
// None of them logs, throws or keeps state.

namespace updater {

// The two product codes that stand for the PDF products; their entries never reach the Tarn filter.
constexpr const char* kPellumProductCode = "PLMP";
constexpr const char* kLectraProductCode = "LCT";

enum class PdfProduct { Pellum, Lectra };

// Looks up the installed major version of a PDF product, records it where the Harbo path reads it,
// and returns whether one was found.
using DetectInstalledMajorVersion = std::function<bool(PdfProduct)>;

// The Pellum and Lectra switches with the versions the Harbo path asks for.
struct PdfProductSwitches {
  bool pellumEnabled = true;
  bool lectraEnabled = false;
  std::string* pellumVersion = nullptr;  // set from "PLMP#version"; may be null
  std::string* lectraVersion = nullptr;  // set from "LCT#version"; may be null
};

// What the product list held besides its meaning.
struct ProductListScan {
  bool pdfEntryFound = false;  // an entry named Pellum or Lectra (and was dropped)
  int ignoredEntries = 0;      // entries without a product code: "", "#24.0"
};

// Sets the PDF switches from both lists and removes the Pellum and Lectra entries from
// `productList`, which becomes the remaining entries joined by `listSeparator` in their order.
// Pellum stays enabled only when both lists are empty and `detect` finds an installed Pellum.
// Entries without a product code are ignored (dropped and counted), so a list made only of
// separators means the same as no list; an empty version ("PLMP#") counts as no version.
ProductListScan PopulatePdfProductFilters(const std::string& channelList, std::string& productList,
                                          const std::string& listSeparator,
                                          const std::string& versionSeparator,
                                          PdfProductSwitches& switches,
                                          const DetectInstalledMajorVersion& detect);

// `channelFilter` = every piece of the channel list (none for an empty list).
void PopulateChannelFilterSet(const std::string& channelList, const std::string& separator,
                              std::set<std::string>& channelFilter);

// `filter` = product code -> requested base versions, from the product list as the PDF filter
// left it. A code given without a version has an empty set (every version is kept). Entries
// without a product code and empty versions are ignored as above.
void PopulateProductVersionFilter(const std::string& productList, const std::string& listSeparator,
                                  const std::string& versionSeparator,
                                  std::map<std::string, std::set<std::string>>& filter);

// Which update paths the filters leave running.
struct PathSwitches {
  bool disableQuellixChannels = false;
  bool disableTarnProducts = false;
};

// A product list alone turns the channel path off; a channel list alone turns the Tarn path off;
// a product list made only of PDF entries turns both off. Both lists are as the populate
// operations left them.
PathSwitches ChoosePathSwitches(const std::string& channelList, const std::string& productList,
                                bool pdfEntryFound);

// The channel rule: true when an update of `channelId` that recommends `recommendedChannels` is
// left out of the run.
bool IsChannelExcluded(bool quellixChannelsEnabled, const std::set<std::string>& channelFilter,
                       const std::set<std::string>& installedChannels, const std::string& channelId,
                       const std::set<std::string>& recommendedChannels);

// Whether the product rule applies at all (a product filter was given or the Tarn path is off).
bool ProductRuleApplies(bool tarnProductsEnabled,
                        const std::map<std::string, std::set<std::string>>& filter);

// The product rule: true when a Tarn update of `sapCode` for the installed `baseVersion` is kept.
// Only meaningful when ProductRuleApplies.
bool IsProductKept(const std::map<std::string, std::set<std::string>>& filter,
                   const std::string& sapCode, const std::string& baseVersion);

// The channel of a channel update: its id up to the last "/", or the whole id without one.
std::string ChannelOfUpdate(const std::string& refId);

}  // namespace updater
