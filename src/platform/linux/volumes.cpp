#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// Mount points in /proc/self/mountinfo escape space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool Contains(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return true;
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

int MountPointOf(const std::string& path, std::string& out) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return errno != 0 ? errno : ENOENT;
  const std::string target = resolved;

  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return EIO;
  std::string best;
  std::string line;
  while (std::getline(mounts, line)) {
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    mountPoint = Unescape(mountPoint);
    // A later mount over the same point hides the earlier one, so ties go to the later line.
    if (Contains(mountPoint, target) && mountPoint.size() >= best.size()) best = mountPoint;
  }
  if (best.empty()) return EIO;
  out = best;
  return 0;
}

int IsMountRoot(int folderFd, const char* name, unsigned& outOwner) {
  // statx tells a mount root by an attribute of the entry itself (bind mounts included, which
  // share their device with the folder above them).
  struct statx info;
  if (statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_UID, &info) != 0) return -1;
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    errno = ENOTSUP;
    return -1;
  }
  outOwner = info.stx_uid;
  return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
}

}  // namespace platform
