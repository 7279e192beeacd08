#include "feyda/utils/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "feyda/utils/file_descriptor.h"
#include "platform/file_trust.h"

namespace feyda {

namespace {

constexpr int kMaxLinks = 32;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of an absolute path, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With a trailing slash, start reaches path.size(), where substr still gives an empty piece to
  // drop. "/usr//./lib/" yields usr and lib.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// Fills the refusal (when asked for) and returns -1 with `error` in errno.
int Refuse(int error, TrustRefusal* out, const std::string& path, const struct stat* info,
           const std::string& rule) {
  if (out != nullptr) {
    out->path = path.empty() ? "/" : path;
    out->examined = info != nullptr;
    if (info != nullptr) {
      out->owner = info->st_uid;
      out->group = info->st_gid;
      out->mode = info->st_mode & 07777;
    }
    out->rule = rule;
  }
  errno = error;
  return -1;
}

// A root-owned sticky folder that everyone may write and that passes the rule otherwise: nobody
// can rename or remove an entry of root's in it, so it may stand directly above one.
bool IsPublicStickyFolder(const struct stat& info, int fd) {
  if (info.st_uid != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0) return false;
  struct stat relaxed = info;
  relaxed.st_mode &= ~static_cast<mode_t>(S_IWOTH);
  return RootMayTrustEntry(relaxed, fd);
}

// One folder reached on the walk: its descriptor, its path, and whether it is a public sticky
// folder (which may not be where a walk ends, nor stand above a link or another such folder).
struct Step {
  FileDescriptor fd;
  std::string path;
  bool sticky = false;
};

// How much a walk checks: every entry by the rule, or only the links it follows (root's, in a
// folder root may trust), for paths root opens in a user's folders without trusting them.
enum class Check { kEveryEntry, kLinksOnly };

// Walks `path` from "/" (a relative one, when only links are checked, from the working folder)
// through descriptors, checking each entry by the rule as it is reached; a root's link is
// replaced by its target, which is walked the same way. Returns the descriptor of the last entry
// (open for reading), or -1 with errno and `out` filled.
int Walk(const std::string& path, bool create, bool dotDotAllowed, Check check, TrustRefusal* out) {
  const bool everyEntry = check == Check::kEveryEntry;
  if (path.empty() || (path[0] != '/' && everyEntry)) {
    return Refuse(EINVAL, out, path, nullptr, "not an absolute path");
  }
  std::vector<std::string> pending = Components(path);
  for (const std::string& part : pending) {
    if (part == ".." && !dotDotAllowed) {
      return Refuse(EINVAL, out, path, nullptr, "a \"..\" component");
    }
  }
  std::vector<Step> steps;
  {
    Step root;
    const bool absolute = path[0] == '/';
    root.fd = FileDescriptor(open(absolute ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
    if (!absolute) root.path = ".";
    struct stat info;
    if (!root.fd.valid() || fstat(root.fd.get(), &info) != 0) {
      return Refuse(errno, out, absolute ? "/" : ".", nullptr,
                    std::string("cannot be examined (") + std::strerror(errno) + ")");
    }
    std::string rule;
    if (everyEntry && !RootMayTrustEntry(info, root.fd.get(), &rule)) {
      return Refuse(EPERM, out, "/", &info, rule);
    }
    steps.push_back(std::move(root));
  }
  int linksLeft = kMaxLinks;
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string part = pending[i];
    if (part == "..") {
      if (steps.size() > 1) steps.pop_back();
      continue;
    }
    Step& top = steps.back();
    const std::string current = top.path + "/" + part;
    const bool last = i + 1 == pending.size();
    int fd = openat(top.fd.get(), part.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(top.fd.get(), part.c_str(), 0755) == 0 || errno == EEXIST) {
        fd = openat(top.fd.get(), part.c_str(), kFolderFlags);
      }
    }
    struct stat info;
    bool link = false;
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // Not a folder: a link is looked at where it lies (its folder is trusted, or a sticky one
      // where links are refused), anything else is opened without following or blocking.
      if (fstatat(top.fd.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        link = S_ISLNK(info.st_mode);
        if (!link) {
          fd = openat(top.fd.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
      }
    }
    if (fd < 0 && !link) {
      const int error = errno;
      return Refuse(error, out, current, nullptr,
                    std::string("cannot be examined (") + std::strerror(error) + ")");
    }
    FileDescriptor entry(fd);
    if (!link && fstat(fd, &info) != 0) {
      const int error = errno;
      return Refuse(error, out, current, nullptr,
                    std::string("cannot be examined (") + std::strerror(error) + ")");
    }
    if (link) {
      if (info.st_uid != 0) return Refuse(ELOOP, out, current, &info, "a link not owned by root");
      struct stat folder;
      if (!everyEntry &&
          (fstat(top.fd.get(), &folder) != 0 || !RootMayTrustEntry(folder, top.fd.get()))) {
        return Refuse(ELOOP, out, current, &info, "a link in a folder others can change");
      }
      if (top.sticky) {
        return Refuse(EPERM, out, current, &info, "a link in a folder everyone may write");
      }
      if (--linksLeft < 0) return Refuse(ELOOP, out, current, &info, "too many links");
      std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
      const ssize_t n = readlinkat(top.fd.get(), part.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return Refuse(EIO, out, current, &info, "a link that cannot be read");
      }
      const std::string text(target.data(), static_cast<size_t>(n));
      std::vector<std::string> rest = Components(text);
      if (!text.empty() && text[0] == '/') steps.resize(1);
      rest.insert(rest.end(), pending.begin() + static_cast<long>(i) + 1, pending.end());
      pending = std::move(rest);
      i = static_cast<size_t>(-1);
      continue;
    }
    std::string rule;
    const bool trusted = !everyEntry || RootMayTrustEntry(info, fd, &rule);
    const bool sticky = !trusted && IsPublicStickyFolder(info, fd);
    if (!trusted && (!sticky || top.sticky)) {
      return Refuse(EPERM, out, current, &info,
                    top.sticky && sticky ? "a folder everyone may write, below another" : rule);
    }
    if (!last && !S_ISDIR(info.st_mode)) {
      return Refuse(ENOTDIR, out, current, &info, "not a folder");
    }
    Step step;
    step.fd = std::move(entry);
    step.path = current;
    step.sticky = sticky;
    steps.push_back(std::move(step));
  }
  Step& end = steps.back();
  if (end.sticky) {
    struct stat info;
    fstat(end.fd.get(), &info);
    return Refuse(EPERM, out, end.path, &info, "writable by others");
  }
  return end.fd.Release();
}

}  // namespace

std::string TrustRefusal::Describe() const {
  if (!examined) return path + ": " + rule;
  char details[96];
  std::snprintf(details, sizeof details,
                " (owner %u, group %u, mode %04o): ", static_cast<unsigned>(owner),
                static_cast<unsigned>(group), static_cast<unsigned>(mode));
  return path + details + rule;
}

bool RootMayTrustEntry(const struct stat& info, int fd, std::string* outRule) {
  std::string rule;
  std::string who;
  if (info.st_uid != 0) {
    rule = "not owned by root";
  } else if ((info.st_mode & S_IWOTH) != 0) {
    rule = "writable by others";
  } else if ((info.st_mode & S_IWGRP) != 0 && !platform::GroupCountsAsRoot(info.st_gid)) {
    rule = "writable by group " + std::to_string(info.st_gid) +
           ", whose members cannot all become root";
  } else if (fd >= 0 && platform::AccessListLetsOthersWrite(fd, &who)) {
    rule = "an access-control entry lets " + who + " write";
  } else {
    return true;
  }
  if (outRule != nullptr) *outRule = rule;
  return false;
}

bool IsRootControlledPath(const std::string& path, TrustRefusal* outRefusal) {
  const int fd = Walk(path, false, true, Check::kEveryEntry, outRefusal);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int OpenRootOnlyFolder(const std::string& path, bool create, TrustRefusal* outRefusal) {
  const int fd = Walk(path, create, false, Check::kEveryEntry, outRefusal);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    close(fd);
    return Refuse(ENOTDIR, outRefusal, path, nullptr, "not a folder");
  }
  return fd;
}

int OpenFolderWithoutUserLinks(const std::string& path) {
  const int fd = Walk(path, false, true, Check::kLinksOnly, nullptr);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    close(fd);
    errno = ENOTDIR;
    return -1;
  }
  return fd;
}

}  // namespace feyda
