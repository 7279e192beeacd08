#include "platform/system_info.h"

namespace platform {

// Nothing is read from the machine yet: the preferred languages and the system version come
// with the machine's preference and version files.
std::vector<std::string> PreferredLanguages() { return {}; }
std::string LocaleIdentifier() { return {}; }
bool SystemVersion(int&, int&, int&) { return false; }

}  // namespace platform
