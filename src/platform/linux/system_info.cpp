#include "platform/system_info.h"

#include <cerrno>
#include <cstdlib>

#include "platform/console_user.h"
#include "platform/property_list.h"

namespace platform {

namespace {

constexpr char kSystemVersionFile[] = "/System/Library/CoreServices/SystemVersion.plist";
constexpr char kGlobalPreferences[] = "/Library/Preferences/.GlobalPreferences.plist";

// The global preferences of the user at the console; of the effective user when nobody is logged
// in (the preferences the system would read for this process).
bool ReadGlobalPreferences(PropertyValue& out) {
  std::string home;
  ConsoleUserInfo user;
  const bool found = ConsoleUser(user) ? HomeFolderForUser(user.name, home) : HomeFolder(home);
  if (!found) return false;
  return ReadPropertyListFile(home + kGlobalPreferences, out) && out.IsDictionary();
}

// Reads one decimal component of a dotted version; `text` moves past it and its dot.
bool ReadComponent(const char*& text, int& out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || value > 1000000) return false;
  out = static_cast<int>(value);
  text = end;
  if (*text == '.') ++text;
  return true;
}

}  // namespace

std::vector<std::string> PreferredLanguages() {
  PropertyValue preferences;
  if (!ReadGlobalPreferences(preferences)) return {};
  const PropertyValue* languages = preferences.Find("AppleLanguages");
  if (languages == nullptr || !languages->IsArray()) return {};
  std::vector<std::string> out;
  for (const PropertyValue& language : languages->items) {
    if (language.IsString() && !language.text.empty()) out.push_back(language.text);
  }
  return out;
}

std::string LocaleIdentifier() {
  PropertyValue preferences;
  if (!ReadGlobalPreferences(preferences)) return {};
  const std::string* locale = preferences.FindString("AppleLocale");
  return locale != nullptr ? *locale : std::string();
}

bool SystemVersion(int& major, int& minor, int& patch) {
  PropertyValue info;
  if (!ReadPropertyListFile(kSystemVersionFile, info)) return false;
  const std::string* version = info.FindString("ProductVersion");
  if (version == nullptr) return false;
  // "13.6.1"; a missing minor or patch number is 0 ("14.0", "14").
  int numbers[3] = {0, 0, 0};
  const char* text = version->c_str();
  if (!ReadComponent(text, numbers[0])) return false;
  for (int i = 1; i < 3 && *text != '\0'; ++i) {
    if (!ReadComponent(text, numbers[i])) return false;
  }
  major = numbers[0];
  minor = numbers[1];
  patch = numbers[2];
  return true;
}

}  // namespace platform
