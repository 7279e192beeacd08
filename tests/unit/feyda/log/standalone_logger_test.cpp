#include "feyda/log/standalone_logger.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "feyda/utils/file_utils.h"
#include "support/sandboxed_test.h"

namespace {

using kestrun_test::kTesterGid;
using kestrun_test::kTesterHome;
using kestrun_test::kTesterUid;
using kestrun_test::ReadFile;

TEST(StandaloneLogger, InstanceMakesAnEmptyTevraLogThatGatedCallsLeaveUntouched) {
  KESTRUN_SANDBOXED(kTesterUid);
  const std::string logs = std::string(kTesterHome) + "/Library/Logs";
  for (const std::string& folder :
       {std::string(kTesterHome), std::string(kTesterHome) + "/Library", logs}) {
    ASSERT_TRUE(feyda::CreateFolder(folder));
    ASSERT_EQ(0, chown(folder.c_str(), kTesterUid, kTesterGid));
  }
  std::ofstream("/tmp/precious") << "precious";
  ASSERT_EQ(0, symlink("/tmp/precious", (logs + "/Tevra.log").c_str()));

  Logger* logger = Logger::GetInstance();
  ASSERT_NE(nullptr, logger);
  EXPECT_EQ(logger, Logger::GetInstance());
  EXPECT_EQ("RUVO", logger->targetName());
  EXPECT_EQ("RUVO", logger->family());
  ASSERT_NE(nullptr, logger->target());
  EXPECT_TRUE(logger->target()->started());

  const std::string tevra = logs + "/Skyloom/SKL/Tevra.log";
  EXPECT_EQ(tevra, logger->target()->filePath());
  struct stat info;
  ASSERT_EQ(0, lstat(tevra.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0, info.st_size);
  // The default folder is shared with the console user's own processes.
  for (const std::string& folder : {logs + "/Skyloom", logs + "/Skyloom/SKL"}) {
    ASSERT_EQ(0, lstat(folder.c_str(), &info)) << folder;
    EXPECT_EQ(kTesterUid, info.st_uid) << folder;
    EXPECT_EQ(kTesterGid, info.st_gid) << folder;
    EXPECT_EQ(0777u, info.st_mode & 07777) << folder;
  }
  // The link named like the log was moved aside, as the console user, untouched.
  bool movedAside = false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(logs.c_str()), closedir);
  while (struct dirent* entry = readdir(dir.get())) {
    movedAside = movedAside ||
                 std::regex_match(entry->d_name, std::regex(R"(Tevra-\d{4}-[A-Z][a-z]{2}-\d\d-)"
                                                            R"(\d\d-\d\d-\d\d\.log)"));
  }
  EXPECT_TRUE(movedAside);
  EXPECT_EQ("precious", ReadFile("/tmp/precious"));
  // The instance's lock is keyed on the home folder.
  EXPECT_GE(semget(ftok(kTesterHome, feyda::kLoggerInstanceProjectId), 0, 0), 0);

  logger->TraceModule("Setup", "trace %d", 1);
  logger->DebugModule("Setup", "debug %d", 2);
  logger->InfoModule("Setup", "info %d", 3);
  logger->LogError("Setup", "error %d", 4);
  logger->LogFatal("Setup", "fatal %d", 5);
  EXPECT_EQ("", ReadFile(tevra));

  // The operations it does not gate write as any feyda::Logger does.
  logger->Warn("", "plain %s", "warning");
  const std::string written = ReadFile(tevra);
  EXPECT_NE(std::string::npos, written.find(" | [WARN] |  | RUVO |  |  |  |  | ")) << written;
  EXPECT_NE(std::string::npos, written.find(" | 0 | plain warning\n")) << written;
}

// The console user's own programs share Tevra.log and its lock. One that holds the lock and never
// lets go delays the root run once, by the bounded wait, and the logger then drops its messages.
TEST(StandaloneLogger, LockHeldByTheUsersProgramDelaysTheRunOnceAndDropsMessages) {
  KESTRUN_SANDBOXED(kTesterUid);
  const std::string logs = std::string(kTesterHome) + "/Library/Logs";
  const std::string tevra = logs + "/Skyloom/SKL/Tevra.log";
  for (const std::string& folder : {std::string(kTesterHome), std::string(kTesterHome) + "/Library",
                                    logs, logs + "/Skyloom", logs + "/Skyloom/SKL"}) {
    ASSERT_TRUE(feyda::CreateFolder(folder));
    ASSERT_EQ(0, chown(folder.c_str(), kTesterUid, kTesterGid));
  }
  std::ofstream(tevra.c_str()).flush();
  ASSERT_EQ(0, chown(tevra.c_str(), kTesterUid, kTesterGid));

  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  if (holder == 0) {
    // Made as the maker's programs make it, then held: both semaphores start at 0.
    const char result =
        setuid(kTesterUid) == 0 && semget(ftok(tevra.c_str(), feyda::kLogFileProjectId), 2,
                                          IPC_CREAT | IPC_EXCL | 0666) >= 0
            ? 'H'
            : 'F';
    if (write(ready[1], &result, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char result = '?';
  const bool reported = read(ready[0], &result, 1) == 1;
  auto stop = [holder] {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  };
  if (!reported || result != 'H') stop();
  ASSERT_EQ('H', result);

  Logger* logger = Logger::GetInstance();  // returns although the lock stays taken
  ASSERT_NE(nullptr, logger);
  EXPECT_TRUE(logger->target()->started());
  logger->Warn("", "dropped %d", 1);
  stop();
  logger->Warn("", "dropped %d", 2);  // given up for the rest of the run
  EXPECT_EQ("", ReadFile(tevra));
}

}  // namespace
