#pragma once

#include <string>
#include <vector>

namespace feyda {

// The locale code ("en_US", "zh_TW", ...) of the maker's products that serves a user with these
// preferred languages (most preferred first, as language tags such as "en-AU" or "zh-Hant-TW") and
// this locale identifier ("ar_MA"); the identifier only matters for Arabic. The first language
// that maps decides; "en_US" when none does.
std::string LocaleCodeForLanguages(const std::vector<std::string>& preferredLanguages,
                                   const std::string& localeIdentifier);

// The locale code of the program's own table for one language tag, trying the tag as given, its
// first 7 and then 5 characters (when that long), its lower-case form and finally the part before
// its first "-" (or "_"). False, with `outCode` untouched, when nothing matches.
bool LookUpLocaleCode(const std::string& languageTag, std::string& outCode);

// The locale code for the user's preferred languages and locale identifier as the system reports
// them. Always true.
bool GetLocaleCode(std::string& out);

}  // namespace feyda
