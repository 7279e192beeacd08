#include "platform/standard_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/console_user.h"
#include "platform/paths.h"

namespace platform {

namespace {

// The macOS layout itself: the simulated machine and a real one agree on every path.
// Root's own temporary folder, where a Mac's confstr(_CS_DARWIN_USER_TEMP_DIR) puts it: root's
// alone, so that the run's folders there are found without reading a folder every user may fill.
constexpr char kRootTemporaryItems[] = "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T";
// The run's temporary folder is made fresh there at a name of this stem and six characters.
constexpr char kRunFolderStem[] = "kestrun.";
constexpr char kTemporaryItemsFolder[] = "/private/var/tmp";

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and every missing parent with `mode`. An existing folder is fine.
bool CreateFolders(const std::string& path, mode_t mode) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return IsFolder(path);
}

// The path of `kind` below the domain's root; empty when the domain has no such folder.
std::string FolderPath(StandardFolderKind kind, Domain domain, const std::string& home) {
  if (domain == Domain::Local) {
    switch (kind) {
      case StandardFolderKind::Applications:
        return "/Applications";
      case StandardFolderKind::ApplicationSupport:
        return "/Library/Application Support";
      case StandardFolderKind::Library:
        return "/Library";
      case StandardFolderKind::Users:
        return "/Users";
      default:
        return "";
    }
  }
  if (home.empty()) return "";
  switch (kind) {
    case StandardFolderKind::Applications:
      return home + "/Applications";
    case StandardFolderKind::ApplicationSupport:
      return home + "/Library/Application Support";
    case StandardFolderKind::Library:
      return home + "/Library";
    case StandardFolderKind::Documents:
      return home + "/Documents";
    case StandardFolderKind::Desktop:
      return home + "/Desktop";
    case StandardFolderKind::Downloads:
      return home + "/Downloads";
    default:
      return "";
  }
}

std::string UserHome(Domain domain) {
  std::string home;
  if (domain == Domain::User) HomeFolder(home);
  return home;
}

}  // namespace

bool StandardFolder(StandardFolderKind kind, Domain domain, bool create, std::string& out) {
  const std::string path = FolderPath(kind, domain, UserHome(domain));
  if (path.empty()) return false;
  // The user's folders are private to the user, the machine's readable by everyone.
  if (create && !CreateFolders(path, domain == Domain::User ? 0700 : 0755)) return false;
  out = path;
  return true;
}

std::vector<std::string> StandardFolders(StandardFolderKind kind, Domain domain) {
  const std::string path = FolderPath(kind, domain, UserHome(domain));
  if (path.empty()) return {};
  return {path};
}

bool UserDomainRootFolder(std::string& out) {
  std::string home;
  if (!HomeFolder(home) || home.empty() || home[0] != '/') return false;
  if (!IsFolder(home) && !CreateFolders(home, 0700)) return false;
  out = home;
  return true;
}

namespace {

// The run's own temporary folder: made fresh (mkdtemp, mode 0700) on first use in root's own
// temporary folder, and removed at the end of the process when its users have emptied it.
struct RunTemporaryFolder {
  std::mutex lock;
  std::string path;
  ~RunTemporaryFolder() {
    if (!path.empty()) rmdir(path.c_str());
  }
};

RunTemporaryFolder& TheRunTemporaryFolder() {
  static RunTemporaryFolder folder;
  return folder;
}

// The effective user's temporary folder, made as the system makes it when it is missing; empty
// unless it is a folder (not a link) of that user's alone.
std::string UserTemporaryItems() {
  if (geteuid() != 0) return "";  // only root's is known here; Kestrun runs as root
  const std::string path = kRootTemporaryItems;
  const std::string parent = path.substr(0, path.rfind('/'));
  if (!CreateFolders(parent, 0755) || (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) {
    return "";
  }
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return "";
  }
  return path;
}

}  // namespace

bool TemporaryFolder(std::string& out) {
  RunTemporaryFolder& folder = TheRunTemporaryFolder();
  std::lock_guard<std::mutex> guard(folder.lock);
  if (folder.path.empty()) {
    const std::string items = UserTemporaryItems();
    if (items.empty()) return false;
    std::string name = items + "/" + kRunFolderStem + "XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) return false;
    folder.path = name;
  }
  out = folder.path;
  return true;
}

std::vector<std::string> EarlierTemporaryFolders() {
  std::string own;
  {
    RunTemporaryFolder& folder = TheRunTemporaryFolder();
    std::lock_guard<std::mutex> guard(folder.lock);
    own = folder.path;
  }
  const std::string parent = UserTemporaryItems();
  const std::string stem = kRunFolderStem;
  std::vector<std::string> found;
  DIR* dir = parent.empty() ? nullptr : opendir(parent.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string candidate = parent + "/" + name;
    struct stat info;
    if (candidate == own || fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0700) {
      continue;
    }
    found.push_back(candidate);
  }
  closedir(dir);
  return found;
}

bool TemporaryItemsFolder(std::string& out) {
  out = kTemporaryItemsFolder;
  return true;
}

namespace {
std::string gExecutablePathForTesting;
}  // namespace

void SetExecutablePathForTesting(const std::string& path) { gExecutablePathForTesting = path; }

bool ExecutablePath(std::string& out) {
  if (!gExecutablePathForTesting.empty()) {
    out = gExecutablePathForTesting;
    return true;
  }
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  out.assign(buffer, static_cast<size_t>(length));
  return true;
}

bool MainBundlePath(std::string& out) {
  std::string executable;
  if (!ExecutablePath(executable)) return false;
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return false;
  std::string folder = executable.substr(0, slash);
  if (folder.empty()) folder = "/";
  const std::string bundle = BundleOfExecutable(executable);
  if (!bundle.empty()) {
    out = bundle;
    return true;
  }
  out = folder;
  return true;
}

}  // namespace platform
