/*
 * Turns the command line's channel and product lists into filters and switches, then decides for
 * single updates whether they stay in the run. PopulatePdfProductFilters has to come first: it
 * rewrites the product list without its PDF entries, and PopulateProductVersionFilter and
 * ChoosePathSwitches work on what remains. The tests on single updates only read the sets and
 * switches they are given.
 */
#include "updater/update_filters.h"

#include <vector>

#include "feyda/utils/string_utils.h"

namespace updater {

namespace {

// One product-list entry: its code and its version ("" when none was given).
struct ProductEntry {
  std::string code;
  std::string version;
  bool versionGiven = false;  // the entry has a version separator, even with nothing after it
};

// On failure `out` is left untouched. Pieces past the second are dropped: with "#" as separator,
// "PRDA#1#2" gives code PRDA and version 1.
bool ParseEntry(const std::string& entry, const std::string& versionSeparator, ProductEntry& out) {
  std::vector<std::string> pieces;
  feyda::SplitString(pieces, entry, versionSeparator);
  if (pieces.empty() || pieces[0].empty()) return false;
  out.code = pieces[0];
  out.version = pieces.size() > 1 ? pieces[1] : std::string();
  out.versionGiven = entry.find(versionSeparator) != std::string::npos;
  return true;
}

}  // namespace

ProductListScan PopulatePdfProductFilters(const std::string& channelList, std::string& productList,
                                          const std::string& listSeparator,
                                          const std::string& versionSeparator,
                                          PdfProductSwitches& switches,
                                          const DetectInstalledMajorVersion& detect) {
  ProductListScan scan;
  std::vector<std::string> entries;
  feyda::SplitString(entries, productList, listSeparator);
  std::vector<std::string> named;
  for (const std::string& entry : entries) {
    ProductEntry parsed;
    if (ParseEntry(entry, versionSeparator, parsed)) {
      named.push_back(entry);
    } else {
      ++scan.ignoredEntries;
    }
  }

  // Because && stops early, the installed version is looked up here only when both lists are
  // empty. An entry that names Pellum turns the switch on again in the loop below.
  switches.pellumEnabled = channelList.empty() && named.empty() && detect(PdfProduct::Pellum);
  if (named.empty()) {
    productList.clear();
    return scan;
  }

  std::string kept;
  bool first = true;
  // With "," and "#" as separators, "PRDA#1,LCT,PRDB" leaves "PRDA#1,PRDB", turns Lectra on and,
  // as LCT has no version, calls `detect` for Lectra.
  for (const std::string& entry : named) {
    ProductEntry parsed;
    ParseEntry(entry, versionSeparator, parsed);
    const bool pellum = parsed.code == kPellumProductCode;
    const bool lectra = parsed.code == kLectraProductCode;
    if (pellum || lectra) {
      (pellum ? switches.pellumEnabled : switches.lectraEnabled) = true;
      std::string* version = pellum ? switches.pellumVersion : switches.lectraVersion;
      if (!parsed.version.empty()) {
        if (version != nullptr) *version = parsed.version;
      } else {
        // Called for the version it records; the result is not used, so a named product stays
        // enabled even when no installed one is found.
        detect(pellum ? PdfProduct::Pellum : PdfProduct::Lectra);
      }
      // Lets ChoosePathSwitches tell a list of PDF entries only, which is empty by then, from no
      // list.
      scan.pdfEntryFound = true;
      continue;
    }
    if (!first) kept += listSeparator;
    kept += entry;
    first = false;
  }
  productList = kept;
  return scan;
}

void PopulateChannelFilterSet(const std::string& channelList, const std::string& separator,
                              std::set<std::string>& channelFilter) {
  channelFilter.clear();
  std::vector<std::string> pieces;
  feyda::SplitString(pieces, channelList, separator);
  channelFilter.insert(pieces.begin(), pieces.end());
}

void PopulateProductVersionFilter(const std::string& productList, const std::string& listSeparator,
                                  const std::string& versionSeparator,
                                  std::map<std::string, std::set<std::string>>& filter) {
  filter.clear();
  std::vector<std::string> entries;
  feyda::SplitString(entries, productList, listSeparator);
  for (const std::string& entry : entries) {
    ProductEntry parsed;
    // An entry stored under an empty code would make the filter non-empty, and ProductRuleApplies
    // would then switch the product rule on.
    if (!ParseEntry(entry, versionSeparator, parsed)) continue;
    std::set<std::string>& versions = filter[parsed.code];
    // "PRDA#" names the empty version: only updates whose base version is empty are kept.
    if (parsed.versionGiven) versions.insert(parsed.version);
  }
}

PathSwitches ChoosePathSwitches(const std::string& channelList, const std::string& productList,
                                bool pdfEntryFound) {
  // Both paths stay on when both lists are filled, or when both are empty and no PDF entry was
  // dropped.
  PathSwitches switches;
  if (channelList.empty() && !productList.empty()) {
    switches.disableQuellixChannels = true;
  } else if (channelList.empty() && productList.empty() && pdfEntryFound) {
    switches.disableTarnProducts = true;
    switches.disableQuellixChannels = true;
  } else if (!channelList.empty() && productList.empty()) {
    switches.disableTarnProducts = true;
  }
  return switches;
}

bool IsChannelExcluded(bool quellixChannelsEnabled, const std::set<std::string>& channelFilter,
                       const std::set<std::string>& installedChannels, const std::string& channelId,
                       const std::set<std::string>& recommendedChannels) {
  if (!quellixChannelsEnabled) return true;
  if (channelFilter.empty() || channelFilter.count(channelId) != 0) return false;
  // An update of another channel still counts when it brings a requested channel that the
  // machine does not have yet.
  for (const std::string& recommended : recommendedChannels) {
    // With filter {C2} and only C1 installed, a C1 update that recommends C2 is kept; once C2 is
    // installed too, it is excluded.
    if (installedChannels.count(recommended) == 0 && channelFilter.count(recommended) != 0) {
      return false;
    }
  }
  return true;
}

bool ProductRuleApplies(bool tarnProductsEnabled,
                        const std::map<std::string, std::set<std::string>>& filter) {
  // With the Tarn path off and an empty filter the rule still applies, and IsProductKept then
  // finds no code and rejects each update.
  return !filter.empty() || !tarnProductsEnabled;
}

bool IsProductKept(const std::map<std::string, std::set<std::string>>& filter,
                   const std::string& sapCode, const std::string& baseVersion) {
  const auto found = filter.find(sapCode);
  if (found == filter.end()) return false;
  return found->second.empty() || found->second.count(baseVersion) != 0;
}

std::string ChannelOfUpdate(const std::string& refId) {
  // The last slash decides: "a/b/1" gives "a/b", and "/1" gives an empty channel.
  const size_t slash = refId.rfind('/');
  return slash == std::string::npos ? refId : refId.substr(0, slash);
}

}  // namespace updater
