#pragma once

#include <string>

// Locks shared between processes. The update run holds a CVNSemaphoreLock for the whole of its
// update work so that a second Kestrun on the machine sees the lock taken and stops.

// The lock interface: take without waiting, ask whether anyone holds it, release.
class CVNLockClass {
 public:
  virtual ~CVNLockClass() = default;
  virtual bool Lock() = 0;
  virtual bool IsLocked() = 0;
  virtual bool Unlock() = 0;
};

// An advisory write lock (fcntl) on a regular root-owned file of mode 0600 with one link, in a
// folder chain that only root can change; the file is opened without following links. The kernel
// frees the lock when its holder ends, however it ends, and no other user can take, hold or plant
// it, nor exhaust anything it needs. The descriptor is closed on exec, so children never hold it.
//
// The lock is between processes; each object is used from one thread.
class CVNFileLock : public CVNLockClass {
 public:
  // Opens (creating it, root's 0600, when missing) the lock file at `path` for reading: the lock
  // is an flock, which needs no descriptor open for writing, so a read-only folder or volume does
  // not stop it. A second name for the file does not matter (it gives nobody else access to a
  // root 0600 file). Never fails visibly: a folder root may not trust, or a file that is not
  // root's alone, leaves the lock unusable (Lock and IsLocked false).
  explicit CVNFileLock(const std::string& path);
  ~CVNFileLock() override;
  CVNFileLock(const CVNFileLock&) = delete;
  CVNFileLock& operator=(const CVNFileLock&) = delete;

  // True when this object took the lock without waiting.
  bool Lock() override;
  // True when another process holds the lock.
  bool IsLocked() override;
  // True when the lock is given back, or when this object did not hold it.
  bool Unlock() override;
  // The descriptor the lock is held through (-1 when the file could not be opened).
  int fd() const { return fd_; }
  // Why the lock file could not be used ("Not using the lock file <path>: <entry> ..."), or empty.
  const std::string& refusal() const { return refusal_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string refusal_;
};

// A System V semaphore set of two semaphores, found through ftok(path, projectId): number 0 is the
// lock (it starts at `initialCount`, each holder takes one unit), number 1 counts the objects
// attached to the set. Every change is made with SEM_UNDO, so the system gives back the lock unit
// and the attachment of a process that ends without releasing them: a killed Kestrun never leaves
// the lock taken. The last object to detach removes the set. Only Kestrun uses the set, so it is
// made with mode 0600; a set under the key that this user did not make, or that others may use, is
// removed and made anew, so no other user can hold the lock or make it look taken.
//
// The lock is between processes; each object is used from one thread.
class CVNSemaphoreLock : public CVNLockClass {
 public:
  // keySelector 1 keys the set on the home folder, any other value on "/tmp". Never fails
  // visibly: a lock that cannot be attached is unusable (IsLocked and Lock answer false).
  CVNSemaphoreLock(int projectId, int initialCount, int keySelector);
  // Detaches, and removes the set when this was the last attached object.
  ~CVNSemaphoreLock() override;
  CVNSemaphoreLock(const CVNSemaphoreLock&) = delete;
  CVNSemaphoreLock& operator=(const CVNSemaphoreLock&) = delete;

  // True when this object took one unit of the lock without waiting; false when the lock is taken
  // or unusable.
  bool Lock() override;
  // True when some process (this one included) holds the lock; false when it is free or unusable.
  bool IsLocked() override;
  // True when the unit is given back, or when this object did not hold it; false when the lock is
  // unusable or the release failed.
  bool Unlock() override;

  // The set id, -1 when the lock is unusable.
  int semaphoreSet() const { return semaphoreSet_; }

 private:
  int semaphoreSet_ = -1;
  int projectId_;
  bool held_ = false;
  int initialCount_;
};
