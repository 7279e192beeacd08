#include "feyda/log/log_semaphore.h"

#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using feyda::LogSemaphore;

constexpr uid_t kOtherUser = 501;

// Every test gets an IPC namespace of its own, so that it neither sees nor disturbs the sets of a
// Kestrun (or another test) running on the host.
class LogSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "needs root for a private IPC namespace";
    kestrun_test::WriteFile(path_, "");
  }

  key_t Key() const { return ftok(path_.c_str(), feyda::kLogFileProjectId); }

  kestrun_test::TempDir dir_;
  const std::string path_ = dir_ / "Tevra.log";
};

// A process of another user that makes a two-semaphore set under `key` before the root process
// gets there and never lets go: a fresh set's semaphores are 0, so its write lock reads as taken.
// The process is killed when the object goes.
class ForeignHolder {
 public:
  ForeignHolder(key_t key, int mode) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      char result = 'F';
      if (setuid(kOtherUser) == 0 && semget(key, 2, IPC_CREAT | IPC_EXCL | mode) >= 0) {
        result = 'H';
      }
      if (write(ready[1], &result, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char result = '?';
    holding_ = pid_ > 0 && read(ready[0], &result, 1) == 1 && result == 'H';
    close(ready[0]);
  }
  ~ForeignHolder() { Stop(); }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

  bool holding() const { return holding_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Runs `lock` on another thread and reports whether it ended within a minute (a lock that waits
// for ever would otherwise hang the whole test program).
bool EndsWithin(const std::function<bool()>& lock, bool& outResult) {
  auto result = std::async(std::launch::async, lock);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    result.wait();  // cannot be abandoned; the test has failed by then anyway
    return false;
  }
  outResult = result.get();
  return true;
}

TEST_F(LogSemaphoreTest, OwnerOnlyLockReplacesASetAnotherUserHolds) {
  for (int mode : {0666, 0600}) {
    ForeignHolder holder(Key(), mode);
    ASSERT_TRUE(holder.holding()) << mode;
    const int planted = semget(Key(), 0, 0);
    LogSemaphore lock(LogSemaphore::Variant::kLogFile, path_, feyda::kLogFileProjectId);
    bool taken = false;
    ASSERT_TRUE(EndsWithin([&] { return lock.Lock(); }, taken)) << mode;
    EXPECT_TRUE(taken) << mode;
    EXPECT_NE(planted, lock.id()) << mode;
    struct semid_ds info;
    ASSERT_EQ(0, semctl(lock.id(), 0, IPC_STAT, &info)) << mode;
    EXPECT_EQ(0600u, info.sem_perm.mode & 0777u) << mode;
    EXPECT_EQ(0u, info.sem_perm.cuid) << mode;
    EXPECT_TRUE(lock.Unlock()) << mode;
    lock.Close();  // the last user removes root's set
    EXPECT_EQ(-1, semget(Key(), 0, 0)) << mode;
  }
}

TEST_F(LogSemaphoreTest, SharedLockGivesUpForGoodWhenAWaitRunsOut) {
  ForeignHolder holder(Key(), 0666);
  ASSERT_TRUE(holder.holding());
  const int planted = semget(Key(), 0, 0);
  LogSemaphore lock(LogSemaphore::Variant::kLogFile, path_, feyda::kLogFileProjectId,
                    LogSemaphore::Sharing::kShared);
  bool taken = true;
  ASSERT_TRUE(EndsWithin([&] { return lock.Lock(); }, taken));
  EXPECT_FALSE(taken);
  EXPECT_TRUE(lock.gaveUp());
  // The set is the other programs' to share: it is neither replaced nor removed.
  EXPECT_EQ(planted, lock.id());

  // Even once the lock is free, this process does not wait on it again.
  holder.Stop();
  struct sembuf free = {1, 1, 0};
  ASSERT_EQ(0, semop(planted, &free, 1));
  EXPECT_FALSE(lock.Lock());
}

TEST_F(LogSemaphoreTest, SharedLockIsMadeOpenToTheUsersPrograms) {
  LogSemaphore lock(LogSemaphore::Variant::kLogFile, path_, feyda::kLogFileProjectId,
                    LogSemaphore::Sharing::kShared);
  ASSERT_TRUE(lock.Lock());
  struct semid_ds info;
  ASSERT_EQ(0, semctl(lock.id(), 0, IPC_STAT, &info));
  EXPECT_EQ(0666u, info.sem_perm.mode & 0777u);
  // A program of the user waits for the write lock as it would for any other writer.
  const pid_t user = fork();
  if (user == 0) {
    if (setuid(kOtherUser) != 0) _exit(2);
    struct sembuf take = {1, -1, IPC_NOWAIT};
    _exit(semop(lock.id(), &take, 1) != 0 && errno == EAGAIN ? 0 : 1);
  }
  int status = 0;
  waitpid(user, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(lock.Unlock());
}

// The console-user scope switches the whole process's effective user for a moment, and an
// owner-only set refuses the console user. A write that comes then is dropped, and a release that
// comes then waits for the switch back instead of leaving the lock taken for ever.
TEST_F(LogSemaphoreTest, OwnerOnlyLockSurvivesAMomentarySwitchToAnotherUser) {
  LogSemaphore lock(LogSemaphore::Variant::kLogFile, path_, feyda::kLogFileProjectId);
  ASSERT_TRUE(lock.Lock());
  const int set = lock.id();

  ASSERT_EQ(0, seteuid(kOtherUser));
  auto released = std::async(std::launch::async, [&] { return lock.Unlock(); });
  const bool waited =
      released.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  ASSERT_EQ(0, seteuid(0));
  EXPECT_TRUE(waited);
  EXPECT_TRUE(released.get());

  ASSERT_EQ(0, seteuid(kOtherUser));
  const bool droppedWhileSwitched = !lock.Lock();
  ASSERT_EQ(0, seteuid(0));
  EXPECT_TRUE(droppedWhileSwitched);
  EXPECT_EQ(set, lock.id());  // the set is kept, not looked up again
  bool taken = false;
  ASSERT_TRUE(EndsWithin([&] { return lock.Lock(); }, taken));
  EXPECT_TRUE(taken);
  EXPECT_TRUE(lock.Unlock());
}

}  // namespace
