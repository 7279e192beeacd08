#pragma once

// The names of a Tarn update in the run's lines, result lists and media folders, and the one
// order every list and loop of Tarn updates follows.

#include <string>
#include <vector>

#include "tarn/product_update.h"

namespace updater {

// The name of a Tarn update in the pipelines' lines: SAPCode/BuildVersion/Platform, with
// CodexVersion in place of an empty BuildVersion.
std::string TarnDisplayName(const Tarn::ProductUpdate& update);
// The name of a Tarn update in the result lists: SAPCode/BaseVersion/CodexVersion/Platform.
std::string TarnResultName(const Tarn::ProductUpdate& update);
// The name of its media folder under the download root: SAPCode_BuildVersion_Platform, with
// CodexVersion in place of an empty BuildVersion.
std::string TarnMediaFolderName(const Tarn::ProductUpdate& update);

// `updates` ordered by their display names, so every list and loop runs in byte order.
template <typename Container>
std::vector<Tarn::ProductUpdate*> InDisplayOrder(const Container& updates);

}  // namespace updater

#include <algorithm>

template <typename Container>
std::vector<Tarn::ProductUpdate*> updater::InDisplayOrder(const Container& updates) {
  std::vector<Tarn::ProductUpdate*> ordered(updates.begin(), updates.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Tarn::ProductUpdate* a, const Tarn::ProductUpdate* b) {
                     const std::string x = TarnDisplayName(*a), y = TarnDisplayName(*b);
                     if (x != y) return x < y;
                     return Tarn::ProductUpdateIdentityLess()(a, b);
                   });
  return ordered;
}
