/*
 * Reads dotted text into numbers and compares them by position, so 10.2 ranks above 9.8, unlike in
 * a text comparison.
 */
#include "feyda/utils/version_numbers.h"

#include <vector>

#include "feyda/utils/string_utils.h"

namespace feyda {

bool ParseVersion(const std::string& text, VersionNumbers& outNumbers) {
  std::vector<std::string> pieces;
  SplitString(pieces, text, ".");
  // "10.2" writes positions 0 and 1 and no others.
  for (size_t i = 0; i < pieces.size() && i < VersionNumbers::kCount; ++i) {
    outNumbers[i] = StringToInt(pieces[i]);
  }
  return true;
}

int CompareVersions(const VersionNumbers& a, const VersionNumbers& b) {
  for (size_t i = 0; i < VersionNumbers::kCount; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

}  // namespace feyda
