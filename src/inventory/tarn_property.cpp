/*
 * Keeps named texts in a map and substitutes them for bracketed tokens. Writes go through set,
 * which settles the case of the stored name, and expansion looks names up through get, so both
 * follow the same ignore-case setting.
 */
#include "inventory/tarn_property.h"

#include <vector>

#include "feyda/utils/string_utils.h"

namespace Tarn {

namespace {
constexpr int kMaxExpansionPasses = 32;
const char* const kErrorValue = "<<ERROR>>";
}  // namespace

bool TarnProperty::get(const std::string& name, std::string& outValue) const {
  auto it = entries_.find(name);
  if (it == entries_.end() && ignoreCase_) it = entries_.find(feyda::ToLower(name));
  if (it == entries_.end()) return false;
  outValue = it->second;
  return true;
}

// The empty text is static because a reference is returned, which must outlive the call.
const std::string& TarnProperty::getValue(const std::string& name) const {
  static const std::string kEmpty;
  auto it = entries_.find(name);
  return it == entries_.end() ? kEmpty : it->second;
}

std::string TarnProperty::getExpandedValue(const std::string& name) const {
  return expanded(getValue(name));
}

void TarnProperty::set(const std::string& name, const std::string& value) {
  entries_[ignoreCase_ ? feyda::ToLower(name) : name] = value;
}

void TarnProperty::setAll(const TarnProperty& other) { setAll(other.entries_); }

void TarnProperty::setAll(const Map& entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

TarnProperty::Map TarnProperty::getAll() const { return entries_; }

const TarnProperty::Map& TarnProperty::entries() const { return entries_; }

bool TarnProperty::expandTokens(std::string& text) const {
  bool result = true;
  size_t position = 0;
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    const size_t open = text.find('[', position);
    if (open == std::string::npos) break;
    const size_t close = text.find(']', open + 1);
    if (close == std::string::npos) {
      // An unclosed token: the next pass meets the same "[" until the passes run out.
      position = open;
      continue;
    }
    // The value's room is kept from one expansion to the next on this thread.
    thread_local std::string value;
    if (!get(text.substr(open + 1, close - open - 1), value)) {
      result = false;
      // Stepping past only the "[" leaves the unknown token in place and still finds a token
      // nested inside it.
      position = open + 1;
      continue;
    }
    if (value == kErrorValue) return false;
    text.replace(open, close - open + 1, value);
    // Rescanning from the start expands tokens the value brought in; a value containing its own
    // token keeps growing the text until the pass limit ends the loop.
    position = 0;
  }
  return result;
}

std::string TarnProperty::expanded(const std::string& text) const {
  std::string copy = text;
  expandTokens(copy);
  return copy;
}

// A stored "de_DE,en_US" gives "de_DE"; if the split yields no pieces, the unsplit value is
// returned.
std::string TarnProperty::getInstallLanguage() const {
  std::string value;
  if (!get("InstallLang", value)) value = "en_US";
  std::vector<std::string> pieces;
  feyda::SplitString(pieces, value, ",");
  return pieces.empty() ? value : pieces.front();
}

// The flag must change before the entries are re-stored, since set reads it. Names differing only
// in case merge, the last in map order winning. Switching off leaves names lower-cased.
void TarnProperty::setIgnoreCase(bool on) {
  if (on == ignoreCase_) return;
  ignoreCase_ = on;
  if (!on) return;
  Map old;
  old.swap(entries_);
  setAll(old);
}

}  // namespace Tarn
