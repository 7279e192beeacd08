#include "frontend/semaphore_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "feyda/utils/folder_utils.h"
#include "feyda/utils/semaphore_set.h"
#include "feyda/utils/trusted_path.h"

namespace {

constexpr int kLockSemaphore = 0;
constexpr int kAttachSemaphore = 1;

// The home folder, read as the console user.
std::string HomeFolderForKey() {
  std::string home;
  feyda::GetFolderPath(feyda::UserHomeFolder, home);
  return home;
}

}  // namespace

CVNSemaphoreLock::CVNSemaphoreLock(int projectId, int initialCount, int keySelector)
    : projectId_(projectId), initialCount_(initialCount) {
  const std::string path = keySelector == 1 ? HomeFolderForKey() : std::string("/tmp");
  if (path.empty()) return;
  const key_t key = ftok(path.c_str(), projectId_);
  if (key == static_cast<key_t>(-1)) return;
  // Only the process that creates the set gives the lock its starting value. The set is root's
  // alone: a set that another user made under the key first (to make every run stop as if another
  // Kestrun were running) is removed and replaced.
  semaphoreSet_ = feyda::AttachSemaphoreSet(
      key, kAttachSemaphore, SEM_UNDO, feyda::SemaphoreAccess::kOwnerOnly, [initialCount](int set) {
        return feyda::SetSemaphoreValue(set, kLockSemaphore, initialCount);
      });
}

CVNSemaphoreLock::~CVNSemaphoreLock() {
  if (semaphoreSet_ < 0) return;
  // A lock still held when its object goes gives its unit back now rather than at process end.
  if (held_) Unlock();
  if (feyda::ChangeSemaphore(semaphoreSet_, kAttachSemaphore, -1, SEM_UNDO | IPC_NOWAIT) &&
      semctl(semaphoreSet_, kAttachSemaphore, GETVAL) == 0) {
    semctl(semaphoreSet_, 0, IPC_RMID);
  }
  semaphoreSet_ = -1;
}

bool CVNSemaphoreLock::Lock() {
  if (semaphoreSet_ < 0) return false;
  if (!feyda::ChangeSemaphore(semaphoreSet_, kLockSemaphore, -1, SEM_UNDO | IPC_NOWAIT))
    return false;
  held_ = true;
  return true;
}

bool CVNSemaphoreLock::IsLocked() {
  if (semaphoreSet_ < 0) return false;
  const int value = semctl(semaphoreSet_, kLockSemaphore, GETVAL);
  return value >= 0 && value < initialCount_;
}

bool CVNSemaphoreLock::Unlock() {
  if (!held_) return true;
  if (semaphoreSet_ < 0) return false;
  if (!feyda::ChangeSemaphore(semaphoreSet_, kLockSemaphore, 1, SEM_UNDO)) return false;
  held_ = false;
  return true;
}

CVNFileLock::CVNFileLock(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  feyda::TrustRefusal refused;
  const int folder =
      feyda::OpenRootOnlyFolder(slash == 0 ? "/" : path.substr(0, slash), true, &refused);
  if (folder < 0) {
    refusal_ = "Not using the lock file " + path + ": " + refused.Describe();
    return;
  }
  const char* name = path.c_str() + slash + 1;
  const int made = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) close(made);
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(folder);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 077) != 0) {
    refusal_ = "Not using the lock file " + path + ": not a file of root's alone";
    close(fd);
    return;
  }
  fd_ = fd;
}

CVNFileLock::~CVNFileLock() {
  if (fd_ >= 0) close(fd_);  // closing gives a held lock back
}

bool CVNFileLock::Lock() {
  if (fd_ < 0) return false;
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
  held_ = true;
  return true;
}

bool CVNFileLock::IsLocked() {
  if (fd_ < 0) return false;
  if (held_) return false;
  // A lock that can be taken is not held by anyone else: take it and give it back at once.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    flock(fd_, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool CVNFileLock::Unlock() {
  if (!held_) return true;
  if (fd_ < 0) return false;
  if (flock(fd_, LOCK_UN) != 0) return false;
  held_ = false;
  return true;
}
