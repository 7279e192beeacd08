#pragma once

#include <string>

namespace platform {

// The user logged in at the console, as the system's configuration store reports it.
struct ConsoleUserInfo {
  std::string name;
  unsigned int uid = 0;
  unsigned int gid = 0;
};

// Fills `out` and returns true when a person is logged in at the console; false, with `out`
// untouched, when nobody is or a system account holds the console (Setup Assistant during
// enrolment, the login window): a run then counts as one with nobody logged in.
bool ConsoleUser(ConsoleUserInfo& out);

// The home folder of the effective user. False, with `out` untouched, when the user is unknown.
bool HomeFolder(std::string& out);

// The home folder of the named user. False, with `out` untouched, when there is no such user.
bool HomeFolderForUser(const std::string& userName, std::string& out);

}  // namespace platform
