#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

// Walks of the two documents Quellix hands out: the channels installed on the machine and the
// updates available to it. They take the document's text, so that tests and the fuzzer can feed
// them directly, and write the updater's own messages to the logger they are given. Each walk
// visits every element once (the documents can be large), never throws, and leaves its outputs
// untouched when it fails.

namespace feyda {
class AbstractLogger;
}

namespace updater {

// The update channel of the updater's own self-update; an update whose id begins with it is the
// self-update.
constexpr const char* kSelfUpdateChannelPrefix = "CorvaneApplicationManager-1.0";

// Reads the "ChannelID" of every "/InstalledChannels/Channel" into `outChannels` (added to what is
// there), and, when `outVersions` is given, a channel's "Version" where the document tells it. A
// document without channels is fine. False, with the message, when the text is not XML or a
// channel lacks its id.
bool WalkInstalledChannels(const std::string& xml, feyda::AbstractLogger& log,
                           std::set<std::string>& outChannels,
                           std::map<std::string, std::string>* outVersions = nullptr);

// What the available-updates walk needs from the updater and what it finds.
struct AvailableUpdatesWalk {
  // in
  const std::set<std::string>* unsupportedChannels = nullptr;
  // The channel rule: true when an update of `channel` recommending `recommended` is left out.
  std::function<bool(const std::string& channel, const std::set<std::string>& recommended)>
      isExcluded;
  // out
  std::set<std::string> channelDownloads;
  bool selfUpdateFound = false;
  std::string selfUpdateVersion;
  std::string selfUpdateFileName;
  std::string selfUpdateExecutableName;
};

// Walks "/Updates/UpdateRef" in order and collects the ids of the applicable updates into
// `walk.channelDownloads`: unsupported channels are skipped, updates hidden or waiting ("1") are
// passed over, the self-update is taken with its installer's names, every other update is put
// to the channel rule. False, with the message, when the text is not XML or an update lacks what
// the walk needs; what was collected before stays in `walk`.
bool WalkAvailableUpdates(const std::string& xml, feyda::AbstractLogger& log,
                          AvailableUpdatesWalk& walk);

}  // namespace updater
