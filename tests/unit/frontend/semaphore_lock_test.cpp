#include "frontend/semaphore_lock.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feyda/utils/folder_utils.h"

namespace {

constexpr int kProjectId = 4436983;  // the update run's project number

// Every test gets an IPC namespace of its own, so that it neither sees nor disturbs the locks of
// a Kestrun (or another test) running on the host.
class SemaphoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "needs root for a private IPC namespace";
  }
};

key_t TmpKey() { return ftok("/tmp", kProjectId); }

// A child process that attaches to the lock, tries to take it, reports the outcome on a pipe
// ('L' taken, 'F' not) and then waits until it is killed or its release pipe closes.
struct Holder {
  pid_t pid = -1;
  int report = -1;
  int release = -1;

  static Holder Start(int readyFd = -1) {
    int reportPipe[2], releasePipe[2];
    if (pipe(reportPipe) != 0 || pipe(releasePipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      // Keep only this holder's own pipe ends, so that each holder sees its release pipe close.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != reportPipe[1] && fd != releasePipe[0] && fd != readyFd) close(fd);
      }
      char go;
      if (readyFd >= 0 && read(readyFd, &go, 1) < 0) _exit(3);  // start barrier: EOF releases
      {
        CVNSemaphoreLock lock(kProjectId, 1, 0);
        const char result = lock.Lock() ? 'L' : 'F';
        if (write(reportPipe[1], &result, 1) != 1) _exit(2);
        char byte;
        while (read(releasePipe[0], &byte, 1) > 0) {
        }
      }  // released and detached as the update run does
      _exit(0);
    }
    close(reportPipe[1]);
    close(releasePipe[0]);
    return {pid, reportPipe[0], releasePipe[1]};
  }

  char Outcome() const {
    char result = '?';
    return read(report, &result, 1) == 1 ? result : '?';
  }

  int Finish(int signal = 0) {
    if (signal != 0) kill(pid, signal);
    close(release);
    close(report);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

int AttachCount(int set) { return semctl(set, 1, GETVAL); }

TEST_F(SemaphoreLockTest, SecondProcessSeesLockUntilHolderIsKilled) {
  Holder holder = Holder::Start();
  ASSERT_EQ('L', holder.Outcome());

  CVNSemaphoreLock lock(kProjectId, 1, 0);
  ASSERT_NE(-1, lock.semaphoreSet());
  EXPECT_EQ(2, AttachCount(lock.semaphoreSet()));
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.Lock());
  // Releasing a lock this object never took succeeds and gives no unit away.
  EXPECT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.IsLocked());

  const int status = holder.Finish(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The kernel took back the dead holder's unit and its attachment; the set is reused.
  EXPECT_EQ(lock.semaphoreSet(), semget(TmpKey(), 0, 0));
  EXPECT_EQ(1, AttachCount(lock.semaphoreSet()));
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(lock.Unlock());
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(SemaphoreLockTest, LastDetachingObjectRemovesTheSet) {
  auto first = std::make_unique<CVNSemaphoreLock>(kProjectId, 1, 0);
  auto second = std::make_unique<CVNSemaphoreLock>(kProjectId, 1, 0);
  const int set = first->semaphoreSet();
  ASSERT_NE(-1, set);
  EXPECT_EQ(set, second->semaphoreSet());
  ASSERT_TRUE(first->Lock());

  first.reset();  // destroyed while held: the unit comes back with it
  EXPECT_EQ(set, semget(TmpKey(), 0, 0));
  EXPECT_FALSE(second->IsLocked());

  second.reset();
  EXPECT_EQ(-1, semget(TmpKey(), 0, 0));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(SemaphoreLockTest, KeySelectorChoosesHomeFolderOrTmp) {
  std::string home;  // the home folder as the console user sees it
  ASSERT_TRUE(feyda::GetFolderPath(feyda::UserHomeFolder, home));
  struct Case {
    int selector;
    std::string keyPath;
  };
  const Case cases[] = {{1, home}, {0, "/tmp"}, {7, "/tmp"}};
  for (const Case& c : cases) {
    CVNSemaphoreLock lock(kProjectId, 1, c.selector);
    EXPECT_NE(-1, lock.semaphoreSet()) << c.selector;
    EXPECT_EQ(lock.semaphoreSet(), semget(ftok(c.keyPath.c_str(), kProjectId), 0, 0)) << c.selector;
  }
}

TEST_F(SemaphoreLockTest, LockThatCannotBeAttachedAnswersFalse) {
  // A set under the key that this user may not use: the lock is unusable, which the update run
  // reports as a failure to acquire rather than as another instance.
  const int foreign = semget(TmpKey(), 2, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setuid(65534) != 0) _exit(2);
    CVNSemaphoreLock lock(kProjectId, 1, 0);
    const bool asExpected = lock.semaphoreSet() == -1 && !lock.IsLocked() && !lock.Lock() &&
                            lock.Unlock();  // nothing held: nothing to release
    _exit(asExpected ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  semctl(foreign, 0, IPC_RMID);
}

// The mode bits, creator and owner of a set.
struct SetOwnership {
  unsigned mode = 0;
  uid_t creator = 99999;
  uid_t owner = 99999;
};

SetOwnership OwnershipOf(int set) {
  struct semid_ds info;
  SetOwnership out;
  if (semctl(set, 0, IPC_STAT, &info) == 0) {
    out.mode = info.sem_perm.mode & 0777;
    out.creator = info.sem_perm.cuid;
    out.owner = info.sem_perm.uid;
  }
  return out;
}

TEST_F(SemaphoreLockTest, RootMadeSetIsRootsAlone) {
  CVNSemaphoreLock lock(kProjectId, 1, 0);
  ASSERT_NE(-1, lock.semaphoreSet());
  const SetOwnership made = OwnershipOf(lock.semaphoreSet());
  EXPECT_EQ(0600u, made.mode);
  EXPECT_EQ(0u, made.creator);
  EXPECT_EQ(0u, made.owner);
}

// Another local user makes a set under the key before the root run, in each of the ways that
// would make the run stop as if another Kestrun were running (or wait on it): the root run
// removes it and takes a lock of its own.
TEST_F(SemaphoreLockTest, SetPlantedByAnotherUserIsReplaced) {
  struct Case {
    const char* what;
    bool asUser;     // made by uid 501 (otherwise by root)
    int mode;        // mode of the planted set
    int semaphores;  // semaphores in it
  };
  const Case cases[] = {
      {"user's open set, lock at 0 (taken)", true, 0666, 2},
      {"user's set that looks private", true, 0600, 2},
      {"user's set of one semaphore", true, 0666, 1},
      {"root's set left open to others", false, 0666, 2},
      {"root's set readable by the group", false, 0640, 2},
  };
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t planter = fork();
    if (planter == 0) {
      close(ready[0]);
      if (c.asUser && setuid(501) != 0) _exit(2);
      // A fresh set's semaphores start at 0: the lock reads as taken, and stays so.
      const int set = semget(TmpKey(), c.semaphores, IPC_CREAT | IPC_EXCL | c.mode);
      const char result = set >= 0 ? 'P' : 'F';
      if (write(ready[1], &result, 1) != 1) _exit(3);
      pause();  // holds on until killed
      _exit(0);
    }
    close(ready[1]);
    // Whatever happens below, the planter goes when this round ends.
    std::unique_ptr<void, std::function<void(void*)>> reaper(&ready, [planter](void*) {
      kill(planter, SIGKILL);
      waitpid(planter, nullptr, 0);
    });
    char result = '?';
    const bool reported = read(ready[0], &result, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(reported) << c.what;
    ASSERT_EQ('P', result) << c.what;
    const int planted = semget(TmpKey(), 0, 0);
    ASSERT_GE(planted, 0) << c.what;

    {
      CVNSemaphoreLock lock(kProjectId, 1, 0);
      ASSERT_NE(-1, lock.semaphoreSet()) << c.what;
      EXPECT_NE(planted, lock.semaphoreSet()) << c.what;
      EXPECT_FALSE(lock.IsLocked()) << c.what;
      EXPECT_TRUE(lock.Lock()) << c.what;
      EXPECT_EQ(0600u, OwnershipOf(lock.semaphoreSet()).mode) << c.what;
      EXPECT_EQ(0u, OwnershipOf(lock.semaphoreSet()).creator) << c.what;
      // A second object of the run (and a second root Kestrun) finds root's set and sees it taken.
      CVNSemaphoreLock second(kProjectId, 1, 0);
      EXPECT_EQ(lock.semaphoreSet(), second.semaphoreSet()) << c.what;
      EXPECT_TRUE(second.IsLocked()) << c.what;
      EXPECT_FALSE(second.Lock()) << c.what;
    }
    reaper.reset();
    EXPECT_EQ(-1, semget(TmpKey(), 0, 0)) << c.what;
  }
}

// A user who keeps making sets under the key, as fast as the root run removes them, can at worst
// make a run's lock unusable (the run then says it failed to acquire the lock); the run never
// attaches to the user's set, so it is never told that another instance is running.
TEST_F(SemaphoreLockTest, UserRacingToPlantSetsNeverHandsTheRunAForeignSet) {
  int working[2];
  ASSERT_EQ(0, pipe(working));
  const pid_t spinner = fork();
  if (spinner == 0) {
    close(working[0]);
    if (setuid(501) != 0) _exit(2);
    semget(TmpKey(), 2, IPC_CREAT | IPC_EXCL | 0666);
    // Says it is at work once it has made its first attempt.
    if (write(working[1], "x", 1) != 1) _exit(3);
    for (;;) semget(TmpKey(), 2, IPC_CREAT | IPC_EXCL | 0666);
  }
  close(working[1]);
  std::unique_ptr<void, std::function<void(void*)>> reaper(this, [spinner](void*) {
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
  });
  char started = 0;
  ASSERT_EQ(1, read(working[0], &started, 1));  // the spinner is at work
  close(working[0]);
  for (int i = 0; i < 100; ++i) {
    CVNSemaphoreLock lock(kProjectId, 1, 0);
    if (lock.semaphoreSet() == -1) {
      EXPECT_FALSE(lock.IsLocked()) << i;
      EXPECT_FALSE(lock.Lock()) << i;
      continue;
    }
    const SetOwnership set = OwnershipOf(lock.semaphoreSet());
    EXPECT_EQ(0600u, set.mode) << i;
    EXPECT_EQ(0u, set.creator) << i;
    EXPECT_FALSE(lock.IsLocked()) << i;
    EXPECT_TRUE(lock.Lock()) << i;
  }
}

TEST_F(SemaphoreLockTest, OnlyOneOfManySimultaneousStartersTakesTheLock) {
  // Processes that find no set and create it at the same moment must not each give the lock a
  // fresh starting value, or more than one of them would hold it.
  for (int round = 0; round < 20; ++round) {
    int barrier[2];
    ASSERT_EQ(0, pipe(barrier));
    std::vector<Holder> holders;
    for (int i = 0; i < 4; ++i) holders.push_back(Holder::Start(barrier[0]));
    close(barrier[0]);
    close(barrier[1]);  // all start together
    int taken = 0;
    for (Holder& holder : holders) taken += holder.Outcome() == 'L' ? 1 : 0;
    EXPECT_EQ(1, taken) << "round " << round;
    for (Holder& holder : holders) holder.Finish();
    // The last one out removed the set.
    EXPECT_EQ(-1, semget(TmpKey(), 0, 0)) << "round " << round;
  }
}

}  // namespace
