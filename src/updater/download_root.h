#pragma once

#include <string>
#include <vector>

#include "feyda/utils/trusted_path.h"

// A download folder where the root process keeps media, deletes them and hands them to root
// installers. It is reached only through descriptors opened without following links and must be a
// folder of root's with mode 0700; everything below it is listed, created and deleted relative to
// the open descriptor.
//
// The media root proper lies in a chain of folders that only root can change (`openRootOnly`): a
// 0700 folder inside a user's home can still be renamed away and replaced by its owner after any
// check. `open` reaches a folder below a home, where earlier versions kept their media; it is
// only cleaned now.
//
// One object per folder; used by one thread. The descriptor is closed by the destructor.

namespace updater {

class DownloadRoot {
 public:
  enum class Status {
    Ready,    // open; `fd()` is the folder
    Missing,  // the folder (or a folder above it) does not exist and was not to be created
    Refused,  // a link on the way, or the folder is not root's 0700 folder
    Failed,   // any other system error
  };

  DownloadRoot() = default;
  ~DownloadRoot();
  DownloadRoot(const DownloadRoot&) = delete;
  DownloadRoot& operator=(const DownloadRoot&) = delete;

  // Opens the existing folder `path`, which must lie below `home` (nothing below the home is
  // followed, and nothing is made: only earlier versions made such folders). Any earlier
  // descriptor is closed first. `error()` tells why it failed.
  Status open(const std::string& home, const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The system error of the last failed operation (0 when none).
  int error() const { return error_; }

  // The names of the entries directly inside the folder (without "." and ".."). False when the
  // folder is not open or cannot be read.
  bool list(std::vector<std::string>& outNames);
  // Makes the folder `name` directly inside (mode 0755), or accepts one that is already a folder
  // (not a link). False otherwise.
  bool createFolder(const std::string& name);
  // Removes the entry `name` and everything below it, never following a link. True when nothing
  // is left at the name.
  bool remove(const std::string& name);

  // Opens the folder at the absolute `path`, whose parents must all be root's and not writable by
  // group or others (see feyda::OpenRootOnlyFolder). With `create`, missing parents are made
  // (0755), the folder itself as root's 0700, and an entry of the wrong kind, owner or mode at its
  // place is renamed aside (`setAside()` then names where it went) and a fresh folder made.
  // Without `create` such an entry is Refused.
  Status openRootOnly(const std::string& path, bool create);
  // Where the last openRootOnly put an unusable entry it found at the folder's place ("" when it
  // moved nothing).
  const std::string& setAside() const { return setAside_; }
  // After a refusal by openRootOnly: which entry on the way failed which rule, as one line.
  std::string refusal() const { return refusal_.rule.empty() ? "" : refusal_.Describe(); }

  void close();

 private:
  int fd_ = -1;
  std::string path_;
  int error_ = 0;
  std::string setAside_;
  feyda::TrustRefusal refusal_;
};

// Splits `path` below `home` into its components; false when it does not lie strictly below the
// home or holds an empty, "." or ".." component.
bool ComponentsBelow(const std::string& home, const std::string& path,
                     std::vector<std::string>& outComponents);

}  // namespace updater
