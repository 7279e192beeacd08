#include "platform/console_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

// Whoever owns the console device is the user logged in at the console; root owning it means
// nobody is logged in.
constexpr char kConsoleDevice[] = "/dev/console";

// User ids below this one are the system's own accounts (Setup Assistant's _mbsetupuser during
// enrolment, the login window's): one of them at the console is nobody logged in.
constexpr uid_t kFirstUserId = 501;

// What the account database says about one account.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The accounts found so far in this process, by user id and by name. A run asks about the console
// user's account some twenty times (its name, its home, for each folder and for the log), and on a
// Mac every lookup is a round trip to the directory service. An account's entry does not change
// under a run that a user could steer: only an administrator may change a home folder. Who owns
// the console is still read at every question, as someone may log in or out while a run goes on.
// Lookups that find nothing are asked again, as the directory service may not have been ready.
std::mutex gAccountsMutex;
std::map<uid_t, Account> gAccountsById;
std::map<std::string, Account> gAccountsByName;

template <typename Key, typename Lookup>
bool LookUpAccount(Key key, Lookup lookup, Account& out) {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (lookup(key, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  out.name = found->pw_name != nullptr ? found->pw_name : "";
  out.uid = found->pw_uid;
  out.gid = found->pw_gid;
  out.home = found->pw_dir != nullptr ? found->pw_dir : "";
  return true;
}

bool AccountOfId(uid_t uid, Account& out) {
  const std::lock_guard<std::mutex> hold(gAccountsMutex);
  const auto known = gAccountsById.find(uid);
  if (known != gAccountsById.end()) {
    out = known->second;
    return true;
  }
  if (!LookUpAccount(uid, getpwuid_r, out)) return false;
  gAccountsById.emplace(uid, out);
  return true;
}

bool AccountNamed(const std::string& name, Account& out) {
  const std::lock_guard<std::mutex> hold(gAccountsMutex);
  const auto known = gAccountsByName.find(name);
  if (known != gAccountsByName.end()) {
    out = known->second;
    return true;
  }
  if (!LookUpAccount(name.c_str(), getpwnam_r, out)) return false;
  gAccountsByName.emplace(name, out);
  return true;
}

}  // namespace

bool ConsoleUser(ConsoleUserInfo& out) {
  struct stat info;
  if (stat(kConsoleDevice, &info) != 0 || info.st_uid < kFirstUserId) return false;
  Account account;
  if (!AccountOfId(info.st_uid, account) || account.name.empty()) return false;
  out.name = account.name;
  out.uid = account.uid;
  out.gid = account.gid;
  return true;
}

bool HomeFolder(std::string& out) {
  Account account;
  if (!AccountOfId(geteuid(), account) || account.home.empty()) return false;
  out = account.home;
  return true;
}

bool HomeFolderForUser(const std::string& userName, std::string& out) {
  Account account;
  if (userName.empty() || !AccountNamed(userName, account) || account.home.empty()) return false;
  out = account.home;
  return true;
}

}  // namespace platform
