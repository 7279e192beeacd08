/*
 * Joins an update's property strings into its names; the display name and the media folder name
 * take their version from one helper, so they differ only in the separator.
 */
#include "updater/tarn_names.h"

namespace updater {

namespace {

std::string BuildOrCodex(const Tarn::ProductUpdate& update) {
  const std::string build = update.property(Tarn::kBuildVersion);
  return build.empty() ? update.property(Tarn::kCodexVersion) : build;
}

}  // namespace

std::string TarnDisplayName(const Tarn::ProductUpdate& update) {
  return update.property(Tarn::kSAPCode) + "/" + BuildOrCodex(update) + "/" +
         update.property(Tarn::kPlatform);
}

std::string TarnResultName(const Tarn::ProductUpdate& update) {
  // Both versions go in as they are: an empty base version leaves two slashes, as in "A//2/P".
  return update.property(Tarn::kSAPCode) + "/" + update.property(Tarn::kBaseVersion) + "/" +
         update.property(Tarn::kCodexVersion) + "/" + update.property(Tarn::kPlatform);
}

std::string TarnMediaFolderName(const Tarn::ProductUpdate& update) {
  return update.property(Tarn::kSAPCode) + "_" + BuildOrCodex(update) + "_" +
         update.property(Tarn::kPlatform);
}

}  // namespace updater
