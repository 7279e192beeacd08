#pragma once

#include <string>
#include <vector>

namespace platform {

// The system's standard folders that the program asks for, by kind and domain. The local domain is
// the machine's (/Library, /Applications); the user domain is the effective user's home.
enum class StandardFolderKind {
  Applications,
  ApplicationSupport,
  Library,
  Users,
  Documents,
  Desktop,
  Downloads,
};

enum class Domain { Local, User };

// The standard folder of `kind` in `domain`; when `create` is set the folder is created (with any
// missing parents) if it does not exist yet. False, with `out` untouched, when the domain has no
// such folder or it cannot be created.
bool StandardFolder(StandardFolderKind kind, Domain domain, bool create, std::string& out);

// Every folder of `kind` in `domain`, most important first, without creating anything. Empty when
// the domain has none.
std::vector<std::string> StandardFolders(StandardFolderKind kind, Domain domain);

// The root folder of the user domain (the effective user's home). False, with `out` untouched, when
// it cannot be found.
bool UserDomainRootFolder(std::string& out);

// The process's private temporary folder: a folder of mode 0700 made fresh at a new name on first
// use inside the effective user's own temporary folder (root's alone for root; never a folder
// every user may write to), the same for the rest of the process, and removed at its end once
// empty. False, with `out` untouched, when it cannot be made or the user's temporary folder is
// not the user's alone.
bool TemporaryFolder(std::string& out);

// The private temporary folders that earlier processes made (as TemporaryFolder does) and left
// behind: folders of root's alone under the same naming, never this process's own.
std::vector<std::string> EarlierTemporaryFolders();

// The local domain's temporary-items folder (not created when missing).
bool TemporaryItemsFolder(std::string& out);

// The absolute path of the running executable. False, with `out` untouched, when unknown.
bool ExecutablePath(std::string& out);
// Makes ExecutablePath answer `path` (empty: the real one again), so that a test can put "the
// program's folder" at a place of its own sandbox, wherever the test program itself lies. Not
// thread-safe; set only in tests.
void SetExecutablePathForTesting(const std::string& path);

// The path of the main bundle: the application bundle the executable lies in, or the executable's
// folder for a plain command-line tool. False, with `out` untouched, when unknown.
bool MainBundlePath(std::string& out);

}  // namespace platform
