#pragma once

#include <string>

namespace feyda {

// Numeric ids of the system's and the maker's folders, as callers pass them to GetFolderPath.
// Several ids share a folder; the name is given to the id the program uses. Ids 1, 4 to 8, 12, 15
// and anything above 47 are not defined.
enum FolderId : int {
  ApplicationsFolder = 0,
  LocalApplicationSupportFolder = 3,  // also 2
  UserHomeFolder = 9,
  ConsoleUserHomeFolder = 10,
  UserDocumentsFolder = 11,
  UserApplicationSupportFolder = 13,
  SharedUsersFolder = 14,
  UtilitiesFolder = 16,
  LaunchAgentsFolder = 17,
  TempFolder = 18,
  ExecutablePath = 19,
  ExecutableFolder = 20,
  CorvaneFolder = 21,  // also 22, 23
  UserCorvaneFolder = 24,
  SharedCorvaneFolder = 25,
  FeydaFolder = 26,
  UserFeydaFolder = 27,
  SharedFeydaFolder = 28,
  AppManagerFolder = 29,
  TevraFolder = 30,
  UserTevraFolder = 31,
  CVAMRefsFolder = 32,
  CVDCRefsFolder = 33,       // also 34
  DesktopCommonFolder = 35,  // also 36
  SkyloomAppFolder = 37,     // also 38
  LibraryPreferencesFolder = 39,
  UserPreferencesFolder = 40,
  UserLogsFolder = 41,
  LibraryFolder = 42,
  UserLibraryFolder = 43,
  UserDesktopFolder = 44,
  UserDownloadsFolder = 45,
  PlexaFolder = 46,  // also 47
};

// For the life of the scope the effective user id is that of the user logged in at the console.
// When nobody is logged in, or the effective user already is the console user (a nested scope),
// nothing changes. The effective user is restored when the scope ends, on every way out.
//
// The effective user id is per process: while a scope is open every thread runs as the console
// user, so scopes are short and opened on the main thread only. A failed switch leaves the
// effective user unchanged.
class ConsoleUserScope {
 public:
  ConsoleUserScope();
  ~ConsoleUserScope();
  ConsoleUserScope(const ConsoleUserScope&) = delete;
  ConsoleUserScope& operator=(const ConsoleUserScope&) = delete;

  // The effective user id to restore, or -1 when the scope changed nothing.
  long savedUid() const { return savedUid_; }

 private:
  long savedUid_ = -1;
};

// The path of the folder `folderId` (see FolderId). Standard folders are created when missing;
// user-domain folders are looked up, and created, as the console user. False, with `out`
// untouched, for an undefined id or when the folder cannot be found.
bool GetFolderPath(int folderId, std::string& out);

// The running program: its own path for a plain command-line tool, its bundle's path when it runs
// inside an application bundle.
bool GetExecutablePath(std::string& out);

// The path that the folder token names ("Library", "UserHome", "CorvaneCommon", ...); results may
// contain bracketed tokens again, which ExpandFolderTokens expands. `out` is cleared first; false
// for an unknown token.
bool ResolveFolderToken(const std::string& token, std::string& out);

// `out` = `text` with every bracketed token ("[Library]/Fonts") replaced, recursively, by its
// expansion; names in brackets that are not tokens stay as they are. Returns whether `out` is not
// empty.
bool ExpandFolderTokens(const std::string& text, std::string& out);

// The system version.
struct OSVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// The system version; false, with `out` untouched, when it cannot be read.
bool GetOSVersion(OSVersion& out);
// "Mac OS " and the version formatted "%ld.%ld.%ld".
void GetOSDescription(const OSVersion& version, std::string& out);
// The three numbers in decimal joined by ".".
void GetOSVersionString(const OSVersion& version, std::string& out);
// 32 when the machine type is "i386", otherwise 64; false when the machine cannot be asked.
bool GetBitness(int& out);
// Always true: `out` = 2 when the process runs translated, otherwise 1.
bool IsRunningTranslated(int& out);

// The root folder of the user domain (the user's home folder), looked up as the console user when
// one is logged in and differs from the effective user. False, with `out` untouched, when the
// lookup or the switch of the effective user fails.
bool GetUserDomainRootFolder(std::string& out);

// The path lies in a Trash folder ("/.Trash/" or "/.Trashes/").
bool IsInTrash(const std::string& path);

}  // namespace feyda
