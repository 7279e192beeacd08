/*
 * Decides whether root alone controls a path, in two ways that share one owner and mode test.
 * IsRootControlledPath examines names with lstat and resolves links itself in Walk, while
 * OpenRootOnlyFolder descends through descriptors, refuses links and returns the very folder it
 * checked. Both start at "/" and judge a folder before what lies below it, because whoever can
 * write to a folder can replace its entries.
 */
#include "feyda/utils/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace feyda {

namespace {

constexpr int kMaxLinks = 32;

bool Refuse(std::string* outReason, const std::string& what, const std::string& where) {
  if (outReason != nullptr) *outReason = what + ": " + where;
  return false;
}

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

// The sticky bit does not help: root's folder with mode 1777 fails, one with 0755 passes.
bool RootOnly(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks `path` component by component from "/", checking each entry as it is reached; a link is
// checked as a link (root's) and then replaced by its target, which is walked the same way.
bool Walk(const std::string& path, int& linksLeft, std::string* outReason) {
  if (path.empty() || path[0] != '/') return Refuse(outReason, "not an absolute path", path);
  std::vector<std::string> pending = Components(path);
  // Folders resolved so far, with no link among them; starts at "/".
  std::vector<std::string> resolved;
  struct stat info;
  if (lstat("/", &info) != 0 || !RootOnly(info)) {
    return Refuse(outReason, "the root folder can be changed by others", "/");
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string& part = pending[i];
    if (part == "..") {
      // Plain removal is correct because resolved holds no links; at "/" the step stays there.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    std::string current;
    for (const std::string& folder : resolved) current += "/" + folder;
    current += "/" + part;
    if (lstat(current.c_str(), &info) != 0) {
      return Refuse(outReason, std::string("cannot examine (") + std::strerror(errno) + ")",
                    current);
    }
    // Links usually carry mode 0777, which RootOnly would refuse, so just the owner is tested.
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != 0) return Refuse(outReason, "link not owned by root", current);
      // One budget serves the whole walk and so ends link cycles: 32 links pass, the 33rd is
      // refused.
      if (--linksLeft < 0) return Refuse(outReason, "too many links", path);
      // readlink cuts silently and adds no NUL; the spare byte makes a completely filled buffer
      // mean a possibly cut target.
      std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
      const ssize_t n = readlink(current.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return Refuse(outReason, "cannot read link", current);
      }
      std::string text(target.data(), static_cast<size_t>(n));
      // The rest of the walk continues through the link's target.
      std::vector<std::string> rest = Components(text);
      // A relative target continues from the link's own folder: for /a/link/x with link to ../b,
      // the walk goes on to /b/x.
      if (!text.empty() && text[0] == '/') resolved.clear();
      rest.insert(rest.end(), pending.begin() + static_cast<long>(i) + 1, pending.end());
      pending = std::move(rest);
      // The loop's ++i wraps this to 0, the start of the new list.
      i = static_cast<size_t>(-1);
      continue;
    }
    if (!RootOnly(info)) {
      return Refuse(outReason,
                    info.st_uid != 0 ? "not owned by root" : "writable by group or others",
                    current);
    }
    if (i + 1 < pending.size() && !S_ISDIR(info.st_mode)) {
      return Refuse(outReason, "not a folder", current);
    }
    resolved.push_back(part);
  }
  return true;
}

}  // namespace

bool IsRootControlledPath(const std::string& path, std::string* outReason) {
  int linksLeft = kMaxLinks;
  return Walk(path, linksLeft, outReason);
}

int OpenRootOnlyFolder(const std::string& path, bool create) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  const std::vector<std::string> parts = Components(path);
  for (const std::string& part : parts) {
    if (part == "..") {
      errno = EINVAL;
      return -1;
    }
  }
  // O_NOFOLLOW guards just the final component, so each openat is given a single name.
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int current = open("/", kFolderFlags);
  // Round i checks the folder reached after i components, so a new folder is also tested before it
  // is used or returned.
  for (size_t i = 0; current >= 0; ++i) {
    struct stat info;
    if (fstat(current, &info) != 0) break;
    if (!RootOnly(info)) {
      close(current);
      errno = EPERM;
      return -1;
    }
    if (i == parts.size()) return current;
    const char* name = parts[i].c_str();
    int next = openat(current, name, kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means another process made the entry first; it is opened and checked like any
      // other.
      if (mkdirat(current, name, 0755) != 0 && errno != EEXIST) break;
      next = openat(current, name, kFolderFlags);
    }
    const int saved = errno;
    close(current);
    errno = saved;
    current = next;
  }
  // Reached with an open descriptor just when fstat or mkdirat failed; their errno must survive
  // close.
  if (current >= 0) {
    const int saved = errno;
    close(current);
    errno = saved;
  }
  return -1;
}

}  // namespace feyda
