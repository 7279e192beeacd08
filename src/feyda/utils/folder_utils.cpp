/*
 * Turns folder numbers and bracketed folder names into paths, and reports the system version, the
 * machine's bitness and whether the process runs translated. GetFolderPath maps a number to a
 * standard folder plus a fixed suffix, while ExpandFolderTokens replaces names such as "[Temp]"
 * inside a text, using ResolveFolderToken for one name at a time. Lookups that depend on the user
 * run with the effective user id switched to the console user, mostly through a ConsoleUserScope
 * that lasts for one lookup. That id is state of the whole process, so work on other threads is
 * affected while a scope is alive.
 */
#include "feyda/utils/folder_utils.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "platform/applications.h"
#include "platform/console_user.h"
#include "platform/standard_folders.h"
#include "platform/system_info.h"

namespace feyda {

namespace {

using platform::Domain;
using platform::StandardFolderKind;

// A standard folder of the local domain, created when missing.
bool LocalFolder(StandardFolderKind kind, std::string& out) {
  return platform::StandardFolder(kind, Domain::Local, true, out);
}

// A standard folder of the console user's domain, created when missing, looked up as that user.
bool UserFolder(StandardFolderKind kind, std::string& out) {
  ConsoleUserScope asConsoleUser;
  return platform::StandardFolder(kind, Domain::User, true, out);
}

// The first folder of the system's list for `kind` in `domain`, nothing created.
bool FirstFolder(StandardFolderKind kind, Domain domain, std::string& out) {
  const std::vector<std::string> folders = platform::StandardFolders(kind, domain);
  if (folders.empty()) return false;
  out = folders.front();
  return true;
}

// The scope covers the whole return expression: the result is computed first, and only then does
// the destructor switch back.
bool FirstUserFolder(StandardFolderKind kind, std::string& out) {
  ConsoleUserScope asConsoleUser;
  return FirstFolder(kind, Domain::User, out);
}

bool HomeFolderAsConsoleUser(std::string& out) {
  ConsoleUserScope asConsoleUser;
  return platform::HomeFolder(out);
}

// `base` + `suffix` when the lookup succeeds.
template <typename Lookup>
bool WithSuffix(Lookup lookup, const char* suffix, std::string& out) {
  // The lookup fills a local string, so `out` keeps its old value on failure. The suffix is
  // appended as it is and has to bring its own leading "/"; the folder it names is neither created
  // nor checked.
  std::string base;
  if (!lookup(base)) return false;
  out = base + suffix;
  return true;
}

bool LocalWithSuffix(StandardFolderKind kind, const char* suffix, std::string& out) {
  return WithSuffix([kind](std::string& base) { return LocalFolder(kind, base); }, suffix, out);
}

bool UserWithSuffix(StandardFolderKind kind, const char* suffix, std::string& out) {
  return WithSuffix([kind](std::string& base) { return UserFolder(kind, base); }, suffix, out);
}

// Creates `path` with mode 0700 unless it exists.
bool CreatePrivateFolder(const std::string& path) {
  // errno is read only after mkdir has failed, so a stale value can't count as success. mkdir
  // makes a single level, so the parent must exist first. An existing folder keeps its mode.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool UserLogsFolderPath(std::string& out) {
  std::string home;
  if (!HomeFolderAsConsoleUser(home)) return false;
  const std::string library = home + "/Library";
  const std::string logs = library + "/Logs";
  // Created as the console user: folders in the user's home belong to the user.
  ConsoleUserScope asConsoleUser;
  // The order matters: Logs can't be made before Library exists, and the || stops at the first
  // failure.
  if (!CreatePrivateFolder(library) || !CreatePrivateFolder(logs)) return false;
  out = logs;
  return true;
}

// Asks for the home folder by the console user's name first. With no console user, a failed lookup
// or an empty answer, it falls back to the home folder seen while running as that user.
bool ConsoleUserHome(std::string& out) {
  platform::ConsoleUserInfo user;
  std::string home;
  if (platform::ConsoleUser(user) && platform::HomeFolderForUser(user.name, home) &&
      !home.empty()) {
    out = home;
    return true;
  }
  return HomeFolderAsConsoleUser(out);
}

}  // namespace

// Switches only the effective user id, so the destructor can switch back. With no console user, or
// when that user is already in effect, nothing changes; a scope nested in another one therefore
// does nothing, and the outer one does the restoring.
ConsoleUserScope::ConsoleUserScope() {
  platform::ConsoleUserInfo user;
  if (!platform::ConsoleUser(user)) return;
  const uid_t current = geteuid();
  if (user.uid == current) return;
  // The old id is stored only after a successful switch, so the destructor undoes nothing that
  // didn't happen.
  if (seteuid(user.uid) == 0) savedUid_ = static_cast<long>(current);
}

ConsoleUserScope::~ConsoleUserScope() {
  if (savedUid_ != -1) seteuid(static_cast<uid_t>(savedUid_));
}

// Builds the path in a local string and assigns `out` only on success. Numbers without a case,
// such as 1 or 12, return false. Several numbers share one folder, and some results end with "/"
// while others don't, so callers shouldn't append text blindly.
bool GetFolderPath(int folderId, std::string& out) {
  std::string path;
  bool ok = false;
  switch (folderId) {
    case 0:
      ok = LocalFolder(StandardFolderKind::Applications, path);
      break;
    case 2:
    case 3:
      ok = LocalFolder(StandardFolderKind::ApplicationSupport, path);
      break;
    case 9:
      ok = HomeFolderAsConsoleUser(path);
      break;
    case 10:
      ok = ConsoleUserHome(path);
      break;
    case 11:
      ok = UserFolder(StandardFolderKind::Documents, path);
      break;
    case 13:
      ok = UserFolder(StandardFolderKind::ApplicationSupport, path);
      break;
    case 14:
      ok = LocalWithSuffix(StandardFolderKind::Users, "/Shared", path);
      break;
    case 16:
      ok = LocalWithSuffix(StandardFolderKind::Applications, "/Utilities", path);
      break;
    case 17:
      // The ".." stays in the returned string: a base of "/Library/Application Support" gives
      // "/Library/Application Support/../LaunchAgents/", which the file system resolves to the
      // sibling folder.
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/../LaunchAgents/", path);
      break;
    case 18:
      path = "/tmp";
      ok = true;
      break;
    case 19:
      ok = GetExecutablePath(path);
      break;
    case 20:
      ok = GetExecutablePath(path) && RemoveLastPathComponent(path);
      break;
    case 21:
    case 22:
    case 23:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane", path);
      break;
    case 24:
      ok = UserWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane", path);
      break;
    case 25:
      ok = LocalWithSuffix(StandardFolderKind::Users, "/Shared/Corvane", path);
      break;
    case 26:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/Feyda", path);
      break;
    case 27:
      ok = UserWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/Feyda", path);
      break;
    case 28:
      ok = LocalWithSuffix(StandardFolderKind::Users, "/Shared/Corvane/Feyda", path);
      break;
    case 29:
      ok = LocalWithSuffix(StandardFolderKind::Applications,
                           "/Utilities/Corvane Application Manager/", path);
      break;
    case 30:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/Feyda/Tevra", path);
      break;
    case 31:
      ok = UserWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/Feyda/Tevra", path);
      break;
    case 32:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport,
                           "/Corvane/CorvaneApplicationManager/CVAMRefs", path);
      break;
    case 33:
    case 34:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/CVDCRefs", path);
      break;
    case 35:
    case 36:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport,
                           "/Corvane/Corvane Desktop Common", path);
      break;
    case 37:
    case 38:
      ok = LocalWithSuffix(StandardFolderKind::Applications, "/Utilities/Corvane Skyloom/", path);
      break;
    case 39:
      ok = LocalWithSuffix(StandardFolderKind::Library, "/Preferences", path);
      break;
    case 40:
      ok = UserWithSuffix(StandardFolderKind::Library, "/Preferences", path);
      break;
    case 41:
      // Unlike the cases that only append a suffix, this one also creates the folders it returns.
      ok = UserLogsFolderPath(path);
      break;
    case 42:
      ok = LocalFolder(StandardFolderKind::Library, path);
      break;
    case 43:
      ok = UserFolder(StandardFolderKind::Library, path);
      break;
    case 44:
      ok = UserFolder(StandardFolderKind::Desktop, path);
      break;
    case 45:
      ok = UserFolder(StandardFolderKind::Downloads, path);
      break;
    case 46:
    case 47:
      ok = LocalWithSuffix(StandardFolderKind::ApplicationSupport, "/Corvane/Plexa", path);
      break;
    default:
      break;
  }
  if (!ok) return false;
  out = path;
  return true;
}

// Returns the bundle path for a bundled program and the executable itself for a bare one. For a
// bare tool "/opt/bin/tool" the main bundle is its folder "/opt/bin", so the two match and the
// tool's path is returned. For "/Applications/X.app/Contents/MacOS/X" they differ, and
// "/Applications/X.app" is returned.
bool GetExecutablePath(std::string& out) {
  std::string executable;
  std::string bundle;
  if (!platform::ExecutablePath(executable) || !platform::MainBundlePath(bundle)) return false;
  std::string folder = executable;
  if (!RemoveLastPathComponent(folder)) return false;
  std::string standardBundle = bundle;
  // Joining an empty component brings both paths to the same form, so a trailing "/" on one of
  // them can't spoil the comparison.
  JoinPath(folder, "");
  JoinPath(standardBundle, "");
  out = folder == standardBundle ? executable : bundle;
  return true;
}

// Resolves one name, given without brackets and matched case-sensitively. The result may itself
// contain a token, for example "Common" gives "[Library]/Application Support", which Expand
// resolves further. `out` is cleared before the name is compared, so `token` must not refer to the
// same string.
bool ResolveFolderToken(const std::string& token, std::string& out) {
  out.clear();
  std::string path;
  bool ok = true;
  if (token == "CorvaneCommon") {
    path = "[Common]/Corvane";
  } else if (token == "CorvaneProgramFiles") {
    path = "[ProgramFiles]";
  } else if (token == "Utilities") {
    path = "[ProgramFiles]/Utilities";
  } else if (token == "FontsFolder") {
    path = "[Library]/Fonts";
  } else if (token == "Common") {
    path = "[Library]/Application Support";
  } else if (token == "ProgramFiles") {
    ok = FirstFolder(StandardFolderKind::Applications, Domain::Local, path);
  } else if (token == "SharedApplicationData") {
    path = "[Common]";
  } else if (token == "SharedDocuments") {
    ok = FirstFolder(StandardFolderKind::Users, Domain::Local, path);
  } else if (token == "Library") {
    ok = FirstFolder(StandardFolderKind::Library, Domain::Local, path);
  } else if (token == "LibraryPreferences") {
    path = "[Library]/Preferences";
  } else if (token == "ScriptingAdditions") {
    path = "[Library]/ScriptingAdditions";
  } else if (token == "InternetPlugins") {
    path = "[Library]/Internet Plug-Ins";
  } else if (token == "ColorSyncProfiles") {
    path = "[Library]/ColorSync";
  } else if (token == "UserInternetPlugins") {
    ok = FirstUserFolder(StandardFolderKind::Library, path);
    // Appended even when the lookup failed, which does no harm: `path` is dropped below when `ok`
    // is false.
    path += "/Internet Plug-Ins";
  } else if (token == "UserPreferences") {
    ok = FirstUserFolder(StandardFolderKind::Library, path);
    path += "/Preferences";
  } else if (token == "UserCommon") {
    ok = FirstUserFolder(StandardFolderKind::Library, path);
    path += "/Application Support";
  } else if (token == "UserDocuments") {
    ok = FirstUserFolder(StandardFolderKind::Documents, path);
  } else if (token == "UserHome") {
    ok = HomeFolderAsConsoleUser(path);
  } else if (token == "Temp") {
    path = "/tmp";
  } else {
    ok = false;
  }
  if (!ok) return false;
  out = path;
  return true;
}

namespace {

constexpr int kMaxExpansionPasses = 30;

// Takes the first "]" and the nearest "[" before it, so the innermost token goes first. For
// "[Common]/x" the token "Common" gives "[Library]/Application Support"; the recursive call turns
// that into "/Library/Application Support" if the Library folder is "/Library", and the result is
// "/Library/Application Support/x".
std::string Expand(const std::string& text, std::map<std::string, std::string>& cache) {
  std::string out = text;
  size_t close = out.find(']');
  int passes = 0;
  while (close != std::string::npos) {
    // A "]" at position 0 has nothing before it, and close - 1 would wrap round and make rfind
    // search the whole text.
    const size_t open = close == 0 ? std::string::npos : out.rfind('[', close - 1);
    if (open == std::string::npos) {
      passes = 0;
      close = out.find(']', close + 1);
      continue;
    }
    // Counts tokens tried, resolved or not, within this call; a recursive call has its own count.
    // Past the limit the rest of the text is returned unexpanded.
    if (++passes > kMaxExpansionPasses) break;
    const std::string token = out.substr(open + 1, close - open - 1);
    auto cached = cache.find(token);
    bool resolved = cached != cache.end();
    std::string value;
    if (resolved) {
      value = cached->second;
    } else {
      std::string direct;
      resolved = ResolveFolderToken(token, direct);
      if (resolved) {
        // The value is expanded fully before it is cached, so a repeated token needs no second
        // lookup.
        value = Expand(direct, cache);
        cache[token] = value;
      }
    }
    if (resolved) {
      out.replace(open, close - open + 1, value);
      // The replacement moved the positions, so the search restarts at the front. Unknown tokens
      // passed earlier are tried again and count as further passes.
      close = out.find(']');
    } else {
      // An unknown token stays in the text with its brackets, and the search goes on behind it.
      close = out.find(']', close + 1);
    }
  }
  return out;
}

}  // namespace

// The cache lives for one call, so a change of console user shows in the next one. Unknown tokens
// don't cause a failure; false means only that the result is empty, and `out` is overwritten
// either way.
bool ExpandFolderTokens(const std::string& text, std::string& out) {
  std::map<std::string, std::string> cache;
  out = Expand(text, cache);
  return !out.empty();
}

bool GetOSVersion(OSVersion& out) {
  int major = 0;
  int minor = 0;
  int patch = 0;
  if (!platform::SystemVersion(major, minor, patch)) return false;
  out.major = major;
  out.minor = minor;
  out.patch = patch;
  return true;
}

void GetOSDescription(const OSVersion& version, std::string& out) {
  // Large enough for any values: 7 characters of text, two dots and three 64-bit numbers of up to
  // 20 characters make 69, plus the terminator.
  char text[96];
  snprintf(text, sizeof text, "Mac OS %ld.%ld.%ld", version.major, version.minor, version.patch);
  out = text;
}

void GetOSVersionString(const OSVersion& version, std::string& out) {
  out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
        std::to_string(version.patch);
}

bool GetBitness(int& out) {
  struct utsname name;
  if (uname(&name) != 0) return false;
  // Only the exact machine name "i386" counts as 32-bit; every other name, such as "x86_64" or
  // "arm64", gives 64.
  out = std::string(name.machine) == "i386" ? 32 : 64;
  return true;
}

// Gives 2 for a translated process and 1 for a native one, and always returns true.
bool IsRunningTranslated(int& out) {
  out = platform::IsProcessTranslated() ? 2 : 1;
  return true;
}

// Switches by hand instead of using ConsoleUserScope, because here a failed switch must end the
// call: the answer would otherwise belong to the wrong user.
bool GetUserDomainRootFolder(std::string& out) {
  platform::ConsoleUserInfo user;
  const uid_t current = geteuid();
  const bool switchUser = platform::ConsoleUser(user) && user.uid != current;
  if (switchUser && seteuid(user.uid) != 0) return false;
  std::string home;
  const bool ok = platform::UserDomainRootFolder(home);
  // Switches back before the result is tested, so both return paths below run with the original
  // id.
  if (switchUser) seteuid(current);
  if (!ok) return false;
  out = home;
  return true;
}

// Looks at the text only, not at the disk. The closing "/" means that an item inside matches, as
// in "/Users/a/.Trash/b", but the trash folder itself, "/Users/a/.Trash", doesn't.
bool IsInTrash(const std::string& path) {
  return path.find("/.Trash/") != std::string::npos || path.find("/.Trashes/") != std::string::npos;
}

}  // namespace feyda
