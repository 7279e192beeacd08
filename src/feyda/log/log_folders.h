#pragma once

#include <string>

namespace feyda {

// Creates `home`/Library and then `home`/Library/Logs with mode 0700 when missing (an existing
// folder is fine), working as the console user so that the folders belong to the user whose home
// they are in. `outLogs` = the logs folder. False, with `outLogs` untouched, when a creation fails.
bool CreateUserLogsFolder(const std::string& home, std::string& outLogs);

// The same in the effective user's own home (root's /var/root in a run), working as that user.
bool CreateOwnLogsFolder(std::string& outLogs);

// The console user's logs folder, created as above: below the console user's home folder, or,
// when that cannot be found, below the home folder read as the console user. False, with `out`
// untouched, when neither works.
bool GetConsoleUserLogsFolder(std::string& out);

// The local time of now in `format` (strftime); empty when it cannot be formatted.
std::string LocalTimeString(const char* format);

}  // namespace feyda
