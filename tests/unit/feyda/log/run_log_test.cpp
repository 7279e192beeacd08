/*
 * Checks where feyda::SetUpRunLog puts the run's log, using real files, owners and links in a
 * sandbox whose console user is the tester. A test first lays out the tester's home in the state
 * it needs, then calls SetUpRunLog and holds the returned target. Two tests then log through
 * LogBanner, whose logger is obtained separately from that target, and let ExpectBanner read the
 * file back. The last test logs nothing and compares the chosen path and the note instead.
 */
#include "feyda/log/run_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console_user.h"

#include "feyda/log_core/logger.h"
#include "feyda/utils/file_utils.h"
#include "support/sandboxed_test.h"

namespace {

using kestrun_test::kTesterGid;
using kestrun_test::kTesterHome;
using kestrun_test::kTesterUid;
using kestrun_test::ReadFile;

const std::string kLogsFolder = std::string(kTesterHome) + "/Library/Logs";
const std::string kRunLog = kLogsFolder + "/Kestrun.log";

// The console user's home, as the user's account would have it.
void MakeFolderOfTester(const std::string& path, mode_t mode) {
  // ASSERT macros return from the function they stand in, so helpers that use them must return
  // void, and a failure here ends only the helper.
  ASSERT_TRUE(feyda::CreateFolder(path)) << path;
  ASSERT_EQ(0, chown(path.c_str(), kTesterUid, kTesterGid));
  // Sets the exact mode, whatever umask was in force when the folder was created.
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing file yields no lines, and a last line without a newline still counts.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void LogBanner() {
  feyda::Logger log = feyda::KestrunLogger();
  log.Info("Launching the Kestrun...");
  log.Info("Kestrun version is : %s", "3.1.0.3");
}

void ExpectBanner() {
  const std::vector<std::string> lines = Lines(kRunLog);
  ASSERT_EQ(2u, lines.size()) << ReadFile(kRunLog);
  // regex_match must cover the whole line, so extra text before the timestamp fails too. Tags that
  // are empty leave two spaces between their bars. Only the message is captured: a line ending in
  // "| 0 | Launching the Kestrun..." gives match[1] "Launching the Kestrun...".
  const std::regex layout(
      R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[INFO\] \|  \| Zelvik \| Utilities \| Kestrun \|  \|  \| )"
      R"(\d+ \| 0 \| (.*))");
  const char* texts[] = {"Launching the Kestrun...", "Kestrun version is : 3.1.0.3"};
  for (size_t i = 0; i < 2; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, layout)) << lines[i];
    EXPECT_EQ(texts[i], match[1].str());
  }
  struct stat info;
  // lstat does not follow links, so a link left at the log path would fail the regular-file check.
  ASSERT_EQ(0, lstat(kRunLog.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(0666u, info.st_mode & 07777);
}

TEST(RunLog, WritesKestrunLogInTheConsoleUsersLogsFolder) {
  KESTRUN_SANDBOXED(kTesterUid);
  MakeFolderOfTester(kTesterHome, 0755);  // a home without a Library yet

  std::unique_ptr<feyda::LogTargetDefault> target = feyda::SetUpRunLog();
  ASSERT_NE(nullptr, target);
  EXPECT_TRUE(target->started());
  EXPECT_EQ(kRunLog, target->filePath());
  LogBanner();
  ExpectBanner();
  // The folders were made as the console user, for the console user.
  for (const std::string& folder : {std::string(kTesterHome) + "/Library", kLogsFolder}) {
    struct stat info;
    ASSERT_EQ(0, lstat(folder.c_str(), &info)) << folder;
    EXPECT_EQ(kTesterUid, info.st_uid) << folder;
    EXPECT_EQ(0700u, info.st_mode & 07777) << folder;
  }
}

TEST(RunLog, LinkAtTheLogPathIsMovedAside) {
  KESTRUN_SANDBOXED(kTesterUid);
  MakeFolderOfTester(kTesterHome, 0755);
  MakeFolderOfTester(std::string(kTesterHome) + "/Library", 0700);
  MakeFolderOfTester(kLogsFolder, 0700);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // link is made.
  std::ofstream("/tmp/precious") << "precious";
  ASSERT_EQ(0, symlink("/tmp/precious", kRunLog.c_str()));

  std::unique_ptr<feyda::LogTargetDefault> target = feyda::SetUpRunLog();
  ASSERT_NE(nullptr, target);
  LogBanner();
  ExpectBanner();
  EXPECT_EQ("precious", ReadFile("/tmp/precious"));

  std::vector<std::string> aside;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kLogsFolder.c_str()), closedir);
  while (struct dirent* entry = readdir(dir.get())) {
    // The timestamp is required, so the new Kestrun.log in the same folder is not counted.
    if (std::regex_match(entry->d_name,
                         std::regex(R"(Kestrun-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)"))) {
      aside.push_back(entry->d_name);
    }
  }
  ASSERT_EQ(1u, aside.size());
  char pointsTo[256] = {0};
  // readlink adds no terminator; the zeroed buffer, less one byte, provides it.
  ASSERT_GT(readlink((kLogsFolder + "/" + aside[0]).c_str(), pointsTo, sizeof pointsTo - 1), 0);
  EXPECT_STREQ("/tmp/precious", pointsTo);
}

// What the console user can do to her logs folder must not stop a root run: the run logs to
// root's own logs folder, and the note says which folder could not be used and why.
TEST(RunLog, ALogsFolderTheUserBrokeSendsTheLogToRootsFolder) {
  KESTRUN_SANDBOXED(kTesterUid);
  struct Case {
    const char* what;
    bool makeHome;
    bool libraryIsFile;
    const char* wanted;  // the folder or log the note names
  };
  const Case cases[] = {
      {"home cannot be created by its user", false, false, "/Users/tester/Library/Logs"},
      {"Library is a file", true, true, "/Users/tester/Library/Logs"},
  };
  std::string rootHome;
  ASSERT_TRUE(platform::HomeFolder(rootHome));
  for (const Case& c : cases) {
    // Clears what the previous case left, so the first case really starts without a home.
    feyda::DeletePathNoFollow(kTesterHome);
    if (c.makeHome) MakeFolderOfTester(kTesterHome, 0755);
    if (c.libraryIsFile) std::ofstream(std::string(kTesterHome) + "/Library") << "";
    std::string note;
    const std::unique_ptr<feyda::LogTargetDefault> target = feyda::SetUpRunLog(&note);
    ASSERT_NE(nullptr, target) << c.what;
    EXPECT_EQ(rootHome + "/Library/Logs/Kestrun.log", target->filePath()) << c.what;
    // Position 0 means the note must begin with this text; the reason follows the bracket and is
    // left unchecked.
    EXPECT_EQ(0u,
              note.find(std::string("The logs folder or log (") + c.wanted + ") cannot be used ("))
        << note;
    EXPECT_NE(std::string::npos,
              note.find("this run logs to (" + rootHome + "/Library/Logs/Kestrun.log)."))
        << note;
    EXPECT_FALSE(feyda::PathExists(kRunLog)) << c.what;
  }
}

}  // namespace
