#include "feyda/utils/locale_utils.h"

#include <map>

#include "feyda/utils/string_utils.h"
#include "platform/system_info.h"

namespace feyda {

namespace {

const char kDefaultLocaleCode[] = "en_US";

// The locale codes of the maker's products. Each one is found by itself, by its lower-case form
// and by that form with "-" for "_" ("en_GB", "en_gb", "en-gb").
const char* const kLocaleCodes[] = {
    "cs_CZ", "da_DK", "de_DE", "el_GR", "en_US", "en_GB", "es_ES", "es_LA", "es_NA", "es_MX",
    "fi_FI", "fr_FR", "fr_CA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL",
    "pt_BR", "ro_RO", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW",
};

// Bare languages and script or region tags that stand for one of the codes above.
const struct {
  const char* key;
  const char* code;
} kFurtherKeys[] = {
    {"cs", "cs_CZ"},    {"da", "da_DK"},    {"de", "de_DE"},      {"el", "el_GR"},
    {"fi", "fi_FI"},    {"hu", "hu_HU"},    {"it", "it_IT"},      {"ja", "ja_JP"},
    {"ko", "ko_KR"},    {"nb", "nb_NO"},    {"nl", "nl_NL"},      {"pl", "pl_PL"},
    {"ro", "ro_RO"},    {"ru", "ru_RU"},    {"sv", "sv_SE"},      {"tr", "tr_TR"},
    {"uk", "uk_UA"},    {"en", "en_US"},    {"es", "es_ES"},      {"fr", "fr_FR"},
    {"pt", "pt_BR"},    {"zh", "zh_CN"},    {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"},
    {"zh-hk", "zh_TW"}, {"zh_HK", "zh_TW"},
};

const std::map<std::string, std::string>& LocaleTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> built;
    for (const char* code : kLocaleCodes) {
      std::string lower = ToLower(code);
      built[code] = code;
      built[lower] = code;
      built[ReplaceAll(lower, "_", "-")] = code;
    }
    for (const auto& entry : kFurtherKeys) built[entry.key] = entry.code;
    return built;
  }();
  return table;
}

bool Find(const std::string& key, std::string& outCode) {
  const auto& table = LocaleTable();
  auto hit = table.find(key);
  if (hit == table.end()) return false;
  outCode = hit->second;
  return true;
}

}  // namespace

bool LookUpLocaleCode(const std::string& languageTag, std::string& outCode) {
  std::string tag = languageTag;
  if (Find(tag, outCode)) return true;
  // Language, script and region ("zh-Hant-TW"): the language and script alone.
  if (tag.size() >= 8) {
    tag.resize(7);
    if (Find(tag, outCode)) return true;
  }
  // Language and region of a longer tag ("pt-BR-x" gives "pt-BR").
  if (tag.size() >= 6) {
    tag.resize(5);
    if (Find(tag, outCode)) return true;
  }
  tag = ToLower(tag);
  if (Find(tag, outCode)) return true;
  size_t separator = tag.find('-');
  if (separator == std::string::npos) separator = tag.find('_');
  return Find(tag.substr(0, separator), outCode);
}

std::string LocaleCodeForLanguages(const std::vector<std::string>& preferredLanguages,
                                   const std::string& localeIdentifier) {
  for (const std::string& language : preferredLanguages) {
    // Arabic and Hebrew have no localized products: the Maghreb gets French, the rest English.
    if (ToLower(language) == "ar") {
      if (localeIdentifier == "ar_DZ" || localeIdentifier == "ar_TN" ||
          localeIdentifier == "ar_MA") {
        return "fr_MA";
      }
      return "en_AE";
    }
    if (language == "he") return "en_IL";
    std::string code;
    if (LookUpLocaleCode(language, code)) return code;
  }
  return kDefaultLocaleCode;
}

bool GetLocaleCode(std::string& out) {
  out = LocaleCodeForLanguages(platform::PreferredLanguages(), platform::LocaleIdentifier());
  return true;
}

}  // namespace feyda
