#pragma once

#include <string>
#include <vector>

namespace platform {

// The user's preferred languages, most preferred first, as language tags ("en-AU", "zh-Hant-TW").
// Empty when the machine gives none.
std::vector<std::string> PreferredLanguages();

// The user's locale identifier ("en_AU"); empty when the machine gives none.
std::string LocaleIdentifier();

// The system version as three numbers (13.6.1). False, with the arguments untouched, when the
// version cannot be read.
bool SystemVersion(int& major, int& minor, int& patch);

}  // namespace platform
