#include "feyda/log/standalone_logger.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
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

}  // namespace
