#include "platform/console_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

// Whoever owns the console device is the user logged in at the console; root owning it means
// nobody is logged in.
constexpr char kConsoleDevice[] = "/dev/console";

// User ids below this one are the system's own accounts (Setup Assistant's _mbsetupuser during
// enrolment, the login window's): one of them at the console is nobody logged in.
constexpr uid_t kFirstUserId = 501;

bool LookUpUser(const passwd* entry, ConsoleUserInfo* user, std::string* home) {
  if (entry == nullptr) return false;
  if (user != nullptr) {
    user->name = entry->pw_name != nullptr ? entry->pw_name : "";
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
  }
  if (home != nullptr) {
    if (entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return false;
    *home = entry->pw_dir;
  }
  return true;
}

template <typename Key, typename Lookup>
bool WithPasswordEntry(Key key, Lookup lookup, ConsoleUserInfo* user, std::string* home) {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (lookup(key, &entry, buffer.data(), buffer.size(), &found) != 0) return false;
  return LookUpUser(found, user, home);
}

}  // namespace

bool ConsoleUser(ConsoleUserInfo& out) {
  struct stat info;
  if (stat(kConsoleDevice, &info) != 0 || info.st_uid < kFirstUserId) return false;
  ConsoleUserInfo user;
  if (!WithPasswordEntry(info.st_uid, getpwuid_r, &user, nullptr) || user.name.empty()) {
    return false;
  }
  out = user;
  return true;
}

bool HomeFolder(std::string& out) {
  std::string home;
  if (!WithPasswordEntry(geteuid(), getpwuid_r, nullptr, &home)) return false;
  out = home;
  return true;
}

bool HomeFolderForUser(const std::string& userName, std::string& out) {
  if (userName.empty()) return false;
  std::string home;
  if (!WithPasswordEntry(userName.c_str(), getpwnam_r, nullptr, &home)) return false;
  out = home;
  return true;
}

}  // namespace platform
