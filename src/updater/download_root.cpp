#include "updater/download_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/trusted_path.h"

namespace updater {

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why the code below opens names
// singly with openat.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The status that an errno of a no-follow open of a folder stands for.
DownloadRoot::Status StatusOf(int error) {
  // Opening a link with these flags can give either error, and a plain file gives ENOTDIR, so both
  // mean that something other than a folder is there.
  if (error == ELOOP || error == ENOTDIR) return DownloadRoot::Status::Refused;
  if (error == ENOENT) return DownloadRoot::Status::Missing;
  return DownloadRoot::Status::Failed;
}

std::string Trimmed(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool ComponentsBelow(const std::string& home, const std::string& path,
                     std::vector<std::string>& outComponents) {
  const std::string base = Trimmed(home);
  if (base.empty() || base[0] != '/') return false;
  // The trailing slash keeps siblings out: with home "/Users/ann", the path "/Users/anna/x" does
  // not match "/Users/ann/".
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  std::vector<std::string> pieces;
  feyda::SplitString(pieces, Trimmed(path.substr(prefix.size())), "/");
  for (const std::string& piece : pieces) {
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  if (pieces.empty()) return false;
  outComponents = pieces;
  return true;
}

DownloadRoot::~DownloadRoot() { close(); }

void DownloadRoot::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DownloadRoot::Status DownloadRoot::open(const std::string& home, const std::string& path) {
  close();
  path_ = path;
  error_ = 0;
  std::vector<std::string> components;
  if (!ComponentsBelow(home, path, components)) {
    error_ = EINVAL;
    return Status::Failed;
  }
  // The folders above the home are the system's; the home itself and everything below it are
  // the user's, so from there on nothing is followed.
  int current = ::open(Trimmed(home).c_str(), kFolderFlags);
  if (current < 0) {
    error_ = errno;
    return StatusOf(error_);
  }
  for (const std::string& name : components) {
    const int next = openat(current, name.c_str(), kFolderFlags);
    if (next < 0) {
      error_ = errno;
      ::close(current);
      return StatusOf(error_);
    }
    ::close(current);
    current = next;
  }
  struct stat info;
  if (fstat(current, &info) != 0) {
    error_ = errno;
    ::close(current);
    return Status::Failed;
  }
  if (info.st_uid != 0 || (info.st_mode & 07777) != 0700) {
    error_ = EPERM;
    ::close(current);
    return Status::Refused;
  }
  fd_ = current;
  return Status::Ready;
}

DownloadRoot::Status DownloadRoot::openRootOnly(const std::string& path, bool create) {
  close();
  path_ = Trimmed(path);
  error_ = 0;
  setAside_.clear();
  refusal_ = feyda::TrustRefusal();
  const size_t slash = path_.rfind('/');
  const std::string name = slash == std::string::npos ? "" : path_.substr(slash + 1);
  if (slash == std::string::npos || name.empty() || name == "." || name == "..") {
    error_ = EINVAL;
    return Status::Failed;
  }
  const int parent =
      feyda::OpenRootOnlyFolder(slash == 0 ? "/" : path_.substr(0, slash), create, &refusal_);
  if (parent < 0) {
    error_ = errno;
    return error_ == EPERM ? Status::Refused : StatusOf(error_);
  }
  const auto usable = [](int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & 07777) == 0700;
  };
  // A folder made here gets exactly 0700, whatever the process's umask.
  const auto make = [parent, &name]() {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int made = openat(parent, name.c_str(), kFolderFlags);
    struct stat info;
    if (made >= 0 && fstat(made, &info) == 0 && info.st_uid == 0) fchmod(made, 0700);
    return made;
  };
  int folder = openat(parent, name.c_str(), kFolderFlags);
  if (folder < 0 && errno == ENOENT && create) folder = make();
  if (create && (folder >= 0 ? !usable(folder) : errno == ELOOP || errno == ENOTDIR)) {
    // Only root can have put it there (the parents are root's alone), but it is not the folder
    // the media need: keep it for whoever looks into it, and start afresh.
    if (folder >= 0) ::close(folder);
    folder = -1;
    const std::string aside =
        name + ".aside-" + std::to_string(time(nullptr)) + "-" + std::to_string(getpid());
    if (renameat(parent, name.c_str(), parent, aside.c_str()) == 0) {
      setAside_ = path_.substr(0, slash + 1) + aside;
      folder = make();
    }
  }
  error_ = folder < 0 ? errno : 0;
  ::close(parent);
  if (folder < 0) return StatusOf(error_);
  if (!usable(folder)) {
    error_ = EPERM;
    ::close(folder);
    return Status::Refused;
  }
  fd_ = folder;
  return Status::Ready;
}

bool DownloadRoot::list(std::vector<std::string>& outNames) {
  if (fd_ < 0) return false;
  // Opening "." gives the listing its own read position and a descriptor that closedir may close,
  // leaving fd_ open and every listing starting at the first entry.
  const int listFd = openat(fd_, ".", kFolderFlags);
  if (listFd < 0) {
    error_ = errno;
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), closedir);
  if (dir == nullptr) {
    error_ = errno;
    ::close(listFd);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  if (errno != 0) {
    error_ = errno;
    return false;
  }
  outNames = names;
  return true;
}

bool DownloadRoot::createFolder(const std::string& name) {
  // A name must be a single component: a leading slash would make the calls below ignore fd_, and
  // ".." would leave the folder.
  if (fd_ < 0 || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    error_ = EINVAL;
    return false;
  }
  if (mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = errno;
    return false;
  }
  struct stat info;
  // Without following links, a link to a folder is seen as a link and fails the S_ISDIR test.
  if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    error_ = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error_ = ENOTDIR;
    return false;
  }
  return true;
}

bool DownloadRoot::remove(const std::string& name) {
  if (fd_ < 0) return false;
  error_ = feyda::RemoveEntryAt(fd_, name);
  return error_ == 0;
}

}  // namespace updater
