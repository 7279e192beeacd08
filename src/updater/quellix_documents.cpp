#include "updater/quellix_documents.h"

#include <map>
#include <vector>

#include "feyda/log_core/logger.h"
#include "feyda/utils/xml_parser.h"
#include "updater/update_filters.h"

namespace updater {

namespace {

using feyda::XMLNode;
using feyda::XMLParser;

// In bytes, so 65,536. It bounds only the logged copy of a text that failed to parse, not what is
// parsed.
constexpr size_t kMaxLoggedDocument = 64 * 1024;

// The string values of every element that the relative path `steps` selects from `node`, in
// document order, as the query "node/a/b/c" would give them; walked along the children, so the
// cost is that of the elements below `node`.
void CollectValues(XMLParser& parser, XMLNode* node, const std::vector<const char*>& steps,
                   size_t depth, std::vector<std::string>& out) {
  // With every step used up, this node is itself a match: for InstallFiles, File, Name it is a
  // Name element at depth 3. A node whose string value cannot be read adds nothing.
  if (depth == steps.size()) {
    std::string value;
    if (parser.getStringValueOfNode(node, value)) out.push_back(value);
    return;
  }
  for (XMLNode* child : parser.getChildElements(node, steps[depth])) {
    CollectValues(parser, child, steps, depth + 1, out);
  }
}

// The first value the path selects from `node`; false when it selects nothing or only empty text.
bool FirstValue(XMLParser& parser, XMLNode* node, const std::vector<const char*>& steps,
                std::string& out) {
  std::vector<std::string> values;
  CollectValues(parser, node, steps, 0, values);
  // Only the first value counts: if it is empty the result is false even when a later one has
  // text, and `out` keeps what it held.
  if (values.empty() || values.front().empty()) return false;
  out = values.front();
  return true;
}

// The elements that the absolute path "/root/child" selects, in document order.
std::vector<XMLNode*> TopLevelElements(XMLParser& parser, const char* root, const char* child) {
  XMLNode* document = parser.getNodeForXQuery(std::string("/") + root);
  // When the query yields no root the list is empty, and both walks then succeed having found
  // nothing.
  if (document == nullptr) return {};
  return parser.getChildElements(document, child);
}

}  // namespace

bool WalkInstalledChannels(const std::string& xml, feyda::AbstractLogger& log,
                           std::set<std::string>& outChannels,
                           std::map<std::string, std::string>* outVersions) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    // The text goes into the log, but no more of it than a reader can use.
    const std::string shown =
        xml.size() > kMaxLoggedDocument ? xml.substr(0, kMaxLoggedDocument) : xml;
    log.Error("", "Failure in parsing the XML from quellix. XML(%s)", shown.c_str());
    return false;
  }
  const std::vector<XMLNode*> channels = TopLevelElements(parser, "InstalledChannels", "Channel");
  // Gathered here first because a later channel may still lack its id; returning then leaves the
  // caller's containers as they were.
  std::set<std::string> found;
  std::map<std::string, std::string> versions;
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::map<std::string, std::string> attributes =
        parser.getAttributeMapFromNode(channels[i]);
    const auto id = attributes.find("ChannelID");
    if (id == attributes.end()) {
      log.Error("", "ChannelId attribute not found in parsing the Installed ChannelIds. Index(%d)",
                static_cast<int>(i));
      return false;
    }
    found.insert(id->second);
    const auto version = attributes.find("Version");
    // When an id occurs twice, emplace keeps the first version; the insert at the end likewise
    // keeps a version the caller's map already holds.
    if (version != attributes.end()) versions.emplace(id->second, version->second);
  }
  outChannels.insert(found.begin(), found.end());
  if (outVersions != nullptr) outVersions->insert(versions.begin(), versions.end());
  return true;
}

bool WalkAvailableUpdates(const std::string& xml, feyda::AbstractLogger& log,
                          AvailableUpdatesWalk& walk) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    log.Error("", "Failed to initialize the XMLParser from Updates XML.");
    return false;
  }
  const std::vector<XMLNode*> updates = TopLevelElements(parser, "Updates", "UpdateRef");
  for (size_t i = 0; i < updates.size(); ++i) {
    const int index = static_cast<int>(i);
    const std::map<std::string, std::string> attributes =
        parser.getAttributeMapFromNode(updates[i]);
    const auto ref = attributes.find("RefID");
    if (ref == attributes.end()) {
      log.Warn("", "Failed to find the RefID attribute for UpdateRef node (%d)", index);
      // Ends the whole walk, not just this update: later elements are not looked at.
      return false;
    }
    const std::string& refId = ref->second;
    // Tested before the self-update branch, so a self-update from an unsupported channel is
    // dropped here too. A null set turns the test off.
    if (walk.unsupportedChannels != nullptr &&
        walk.unsupportedChannels->count(ChannelOfUpdate(refId)) != 0) {
      log.Warn("", "Update (%s) is not supported by Kestrun. Skipping processing of this update.",
               refId.c_str());
      continue;
    }
    // Only the exact value "1" marks an update as hidden or waiting.
    static const char* const kPassOver[] = {"Hide", "WaitingForNewChannel",
                                            "WaitingForProductEvent"};
    bool passedOver = false;
    // The first flag found set ends the search, so an update gives at most one of these debug
    // lines.
    for (const char* name : kPassOver) {
      const auto flag = attributes.find(name);
      if (flag != attributes.end() && flag->second == "1") {
        log.Debug("Update (%s) has '%s' attribute set. Quitting processing of this update.",
                  refId.c_str(), name);
        passedOver = true;
        break;
      }
    }
    if (passedOver) continue;

    // An id shorter than the prefix compares unequal. This branch leaves by return or continue, so
    // the self-update is not put to the channel rule.
    if (refId.compare(0, std::char_traits<char>::length(kSelfUpdateChannelPrefix),
                      kSelfUpdateChannelPrefix) == 0) {
      // The version is what follows the last slash: an id ending in "/2.4" gives "2.4". An id with
      // no slash, or with nothing after it, gives an empty version and fails the walk below.
      const size_t slash = refId.rfind('/');
      const std::string version = slash == std::string::npos ? "" : refId.substr(slash + 1);
      std::string fileName, executableName;
      if (version.empty() ||
          !FirstValue(parser, updates[i], {"InstallFiles", "File", "Name"}, fileName) ||
          !FirstValue(parser, updates[i], {"InstallFiles", "File", "ExecutableName"},
                      executableName)) {
        log.Error("", "Failed to find the self update information from UpdateRef node (%d)", index);
        return false;
      }
      // Written only once the version and both names are known, so a failure above leaves no
      // half-filled details. If a second self-update follows, its details replace these, while
      // both ids stay in the set.
      walk.selfUpdateFound = true;
      walk.selfUpdateVersion = version;
      walk.selfUpdateFileName = fileName;
      walk.selfUpdateExecutableName = executableName;
      walk.channelDownloads.insert(refId);
      continue;
    }

    std::vector<std::string> recommended;
    CollectValues(parser, updates[i], {"RecommendationList", "Recommendation", "ChannelID"}, 0,
                  recommended);
    const std::set<std::string> recommendedSet(recommended.begin(), recommended.end());
    // An empty function means there is no channel rule, and every update that gets this far is
    // taken.
    if (walk.isExcluded && walk.isExcluded(ChannelOfUpdate(refId), recommendedSet)) {
      log.Info("Skipping the Update (%s) as not applicable per command line options.",
               refId.c_str());
      continue;
    }
    walk.channelDownloads.insert(refId);
  }
  return true;
}

}  // namespace updater
