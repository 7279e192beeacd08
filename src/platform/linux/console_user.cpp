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
// A child made by fork starts afresh: it may be given another world before it asks.
std::mutex gAccountsMutex;
pid_t gAccountsProcess = 0;
std::map<uid_t, Account> gAccountsById;
std::map<std::string, Account> gAccountsByName;

bool LookUpAccount(uid_t uid, passwd& entry, std::vector<char>& buffer, passwd*& found) {
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0;
}

bool LookUpAccount(const std::string& name, passwd& entry, std::vector<char>& buffer,
                   passwd*& found) {
  return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0;
}

// The account under `key` (a user id or a name): the one found before, or the database's.
template <typename Key>
bool Remembered(std::map<Key, Account>& known, const Key& key, Account& out) {
  const std::lock_guard<std::mutex> hold(gAccountsMutex);
  if (gAccountsProcess != getpid()) {
    gAccountsById.clear();
    gAccountsByName.clear();
    gAccountsProcess = getpid();
  }
  const auto kept = known.find(key);
  if (kept != known.end()) {
    out = kept->second;
    return true;
  }
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (!LookUpAccount(key, entry, buffer, found) || found == nullptr) return false;
  out.name = found->pw_name != nullptr ? found->pw_name : "";
  out.uid = found->pw_uid;
  out.gid = found->pw_gid;
  out.home = found->pw_dir != nullptr ? found->pw_dir : "";
  known.emplace(key, out);
  return true;
}

}  // namespace

bool ConsoleUser(ConsoleUserInfo& out) {
  struct stat info;
  if (stat(kConsoleDevice, &info) != 0 || info.st_uid < kFirstUserId) return false;
  Account account;
  if (!Remembered(gAccountsById, static_cast<uid_t>(info.st_uid), account) ||
      account.name.empty()) {
    return false;
  }
  out.name = account.name;
  out.uid = account.uid;
  out.gid = account.gid;
  return true;
}

bool HomeFolder(std::string& out) {
  Account account;
  if (!Remembered(gAccountsById, geteuid(), account) || account.home.empty()) return false;
  out = account.home;
  return true;
}

bool HomeFolderForUser(const std::string& userName, std::string& out) {
  Account account;
  if (userName.empty() || !Remembered(gAccountsByName, userName, account) || account.home.empty()) {
    return false;
  }
  out = account.home;
  return true;
}

}  // namespace platform
