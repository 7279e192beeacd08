/*
 * Drives a log target against real files at fixed absolute paths and checks what it leaves on
 * disk. Each test enters KESTRUN_SANDBOXED before it touches the file system, because the tests
 * create and delete folders such as /tmp/logs. Typically PrepareMachine then lays out the folders
 * and version files, StartedTarget opens the log, Send writes through the target, and Lines and
 * TextOf read the file back and split it with kLine. Rollover is provoked by planting a file of
 * the limit's size before Start or before CheckRollover. The remaining tests plant links, pipes,
 * competing processes or threads and check that nothing outside the log's folder changes and that
 * no line is lost.
 */
#include "feyda/log/log_target_default.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feyda/log/log_semaphore.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/file_utils.h"
#include "support/sandboxed_test.h"

namespace {

using feyda::LogTargetDefault;
using kestrun_test::ReadFile;

// Tests with several cases delete and recreate this folder for each one, so nothing planted in it
// carries over to the next case.
constexpr char kLogs[] = "/tmp/logs";
constexpr char kLogPath[] = "/tmp/logs/Kestrun.log";
// The limits are binary: 10 * 1024 * 1024 = 10485760, so a file of 10,000,000 bytes is still below
// the first one.
constexpr uint64_t kTenMiB = 10485760;
constexpr uint64_t kTwentyMiB = 20971520;
constexpr uint64_t kFiftyMiB = 52428800;

// The timestamp of the C locale ("%x %X") with milliseconds, then the level and ten fields.
const std::regex kLine(
    R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[([A-Z]+)\] \| ([^|]*) \| ([^|]*) \| ([^|]*) \| )"
    R"(([^|]*) \| ([^|]*) \| ([^|]*) \| (\d*) \| (\d+) \| (.*)$)");

// The arguments 3 and 4 are the positions of the format and of the first variable argument. The
// macro stands on a separate declaration because GCC rejects a trailing attribute on a function
// definition.
void Send(LogTargetDefault& target, int level, const char* format, ...) FEYDA_PRINTF(3, 4);
void Send(LogTargetDefault& target, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The argument list goes in by address, which lets a caller pass null for "no arguments". The
  // tags are fixed, and several tests compare the written fields with exactly these values, so a
  // change here must be made there too.
  target.Write(level, "", "Zelvik", "Utilities", "Kestrun", "", "", format, &args, true);
  va_end(args);
}

// A missing file gives an empty list, just like an empty one, so an empty result alone does not
// prove that the file exists. A last line without a newline is still counted.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text field of a line (everything after the tenth separator).
std::string TextOf(const std::string& line) {
  std::smatch match;
  // In kLine, group 1 is the level, groups 2 to 7 are the six tags, 8 is the thread, 9 a number
  // and 10 the text. The tags cannot contain a bar but the text can. A line of another shape comes
  // back inside the marker, so the failed comparison shows it.
  return std::regex_match(line, match, kLine) ? match[10].str() : "<not a log line: " + line + ">";
}

// Replaces existing content but creates no folders and reports no failure, so the parent folder
// must exist first. The temporary stream closes at the end of the statement, so the content can be
// read as soon as this returns.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Extending an empty file with ftruncate leaves a hole that reads as zero bytes, so even 50 MiB
// costs no real writing. A failed ASSERT leaves only this helper; the calling test carries on.
void MakeFileOfSize(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
  close(fd);
}

// A target writing kLogPath, started as registration would start it.
std::unique_ptr<LogTargetDefault> StartedTarget() {
  // Uses EXPECT because ASSERT needs a function returning void, so a target is returned even when
  // a step failed. The file has to be set before Start. No level is set here: tests that need one
  // before Start build their target by hand.
  auto target = std::make_unique<LogTargetDefault>("Kestrun");
  EXPECT_TRUE(target->SetLogFile("Kestrun.log", kLogs));
  EXPECT_TRUE(target->Start());
  return target;
}

// A machine with a system version, the desktop app and a logs folder of root's (nobody is at the
// console in these tests).
void PrepareMachine() {
  ASSERT_TRUE(feyda::CreateFolder("/System/Library/CoreServices"));
  // This version and the app's 5.9.1 below come back in the header lines that the rollover test
  // expects, so they have to change together.
  WriteFile("/System/Library/CoreServices/SystemVersion.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductVersion</key><string>13.6.1</string></dict></plist>)");
  const std::string app = "/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app/Contents";
  ASSERT_TRUE(feyda::CreateFolder(app));
  WriteFile(app + "/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>5.9.1</string></dict>
</plist>)");
  ASSERT_TRUE(feyda::CreateFolder(kLogs));
}

// Of the four messages only the DEBUG one is dropped, which leaves three lines in the order of
// `expected`.
TEST(LogTargetDefault, LinesHaveElevenFieldsAndFilterByLevel) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  auto target = StartedTarget();
  Send(*target, feyda::INFO, "Launching the Kestrun...");
  Send(*target, feyda::DEBUG, "not at INFO");
  // 77 matches none of the named levels: such a message is still written, under the name ALL.
  Send(*target, 77, "any other number %d", 77);
  // A null first tag has to come out as an empty field. With a null argument list the format must
  // not be expanded, so "%d" stays in the text.
  target->Write(feyda::ERROR, nullptr, "F", "C", "M", "E42", "src", "finished %d text", nullptr,
                true);

  const std::vector<std::string> lines = Lines(kLogPath);
  ASSERT_EQ(3u, lines.size()) << ReadFile(kLogPath);
  struct Expected {
    const char* level;
    const char* tags[6];
    const char* text;
  };
  const Expected expected[] = {
      {"INFO", {"", "Zelvik", "Utilities", "Kestrun", "", ""}, "Launching the Kestrun..."},
      {"ALL", {"", "Zelvik", "Utilities", "Kestrun", "", ""}, "any other number 77"},
      {"ERROR", {"", "F", "C", "M", "E42", "src"}, "finished %d text"},  // no arguments: as given
  };
  // The field must hold the id of the thread that called Write, which here is the test's own. The
  // raw system call is used because older C libraries have no gettid wrapper.
  const std::string thread = std::to_string(syscall(SYS_gettid));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, kLine)) << lines[i];
    EXPECT_EQ(expected[i].level, match[1].str()) << lines[i];
    // Tag 0 is in group 2 and tag 5 in group 7, since group 1 holds the level.
    for (int tag = 0; tag < 6; ++tag) EXPECT_EQ(expected[i].tags[tag], match[2 + tag].str());
    EXPECT_EQ(thread, match[8].str()) << lines[i];
    EXPECT_EQ("0", match[9].str()) << lines[i];
    EXPECT_EQ(expected[i].text, match[10].str()) << lines[i];
  }
  // The layout of the example line, field by field.
  EXPECT_NE(std::string::npos,
            lines[0].find(" | [INFO] |  | Zelvik | Utilities | Kestrun |  |  | " + thread +
                          " | 0 | Launching the Kestrun..."))
      << lines[0];
}

// Each case plants its switch files, asks for one level and reads back the level in force. A
// switch only makes the log more detailed: Feyda.debug turns INFO into DEBUG but leaves TRACE as
// it is.
TEST(LogTargetDefault, SwitchFilesLowerTheLevel) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  // Nobody is at the console, so the switch files are looked for in root's logs folder.
  const std::string logs = "/root/Library/Logs";
  struct Case {
    std::vector<const char*> switchFiles;
    bool asFolder;
    int given;
    int expected;
  };
  const Case cases[] = {
      {{}, false, feyda::INFO, feyda::INFO},
      {{"Feyda.debug"}, false, feyda::INFO, feyda::DEBUG},
      {{"Feyda.debug"}, false, feyda::TRACE, feyda::TRACE},  // never raises the level
      {{"Feyda.trace"}, false, feyda::ERROR, feyda::TRACE},
      {{"ruvo.debug"}, false, feyda::WARN, feyda::DEBUG},
      {{"ruvo.trace"}, false, feyda::INFO, feyda::TRACE},
      {{"Feyda.debug"}, true, feyda::INFO, feyda::INFO},  // a folder is no switch
      // The target's own files come before ruvo's, and its trace file before its debug file.
      {{"Feyda.debug", "ruvo.trace"}, false, feyda::INFO, feyda::DEBUG},
      {{"Feyda.trace", "ruvo.debug"}, false, feyda::ERROR, feyda::TRACE},
      {{"Feyda.debug", "Feyda.trace"}, false, feyda::INFO, feyda::TRACE},
      {{"ruvo.debug", "ruvo.trace"}, false, feyda::INFO, feyda::TRACE},
  };
  for (const Case& c : cases) {
    // Has to come before the planting, because WriteFile does not create the folder. The files are
    // planted before SetLevel so that it can take them into account.
    LogTargetDefault target("Kestrun");  // creates the logs folder
    std::string planted;
    for (const char* name : c.switchFiles) {
      const std::string path = logs + "/" + name;
      // Both arms of the conditional must have the same type, hence the cast to void.
      c.asFolder ? (void)mkdir(path.c_str(), 0755) : WriteFile(path, "");
      planted += std::string(name) + " ";
    }
    target.SetLevel(c.given);
    EXPECT_EQ(c.expected, target.GetLevel()) << planted << "given " << c.given;
    // A leftover would falsify the next case. If the folder named Feyda.debug stayed, the
    // following case could not write its file of that name, and ruvo.trace would then give TRACE
    // instead of DEBUG.
    for (const char* name : c.switchFiles) feyda::DeletePathNoFollow(logs + "/" + name);
  }

  // At DEBUG a debug message is written.
  WriteFile(logs + "/Feyda.debug", "");
  // SetLevel is not called on this target, so the switch file alone has to let the DEBUG message
  // through.
  auto target = StartedTarget();
  Send(*target, feyda::DEBUG, "tracing");
  ASSERT_EQ(1u, Lines(kLogPath).size());
  EXPECT_EQ("tracing", TextOf(Lines(kLogPath)[0]));
}

// A message counts as holding a token when "eyJ" is followed later by ".eyJ", even if what lies
// between is plain text. The whole message is then replaced and logged as WARN, whether it came in
// as INFO or ERROR. Otherwise credential elements are masked with four asterisks whatever the
// length of the value, so "bob" and "s3cret" look alike.
TEST(LogTargetDefault, TokensAreRedactedAndCredentialsMasked) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  auto target = StartedTarget();
  struct Case {
    int level;
    const char* text;
    const char* level_written;
    const char* written;
  };
  const Case cases[] = {
      {feyda::INFO, "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "WARN",
       "Found access/device token. Log skipped."},
      {feyda::ERROR, "eyJ then .eyJ", "WARN", "Found access/device token. Log skipped."},
      // "eyJ" without a later ".eyJ": only the masking applies.
      {feyda::INFO, "eyJabc <password>pw</password>", "INFO", "eyJabc <password>****</password>"},
      // ".eyJ" before the first "eyJ" does not count.
      {feyda::INFO, "x.eyJ", "INFO", "x.eyJ"},
      {feyda::INFO, "<ProxyUserName>bob</ProxyUserName><PASSWORD>s3cret</PASSWORD>", "INFO",
       "<ProxyUserName>****</ProxyUserName><PASSWORD>****</PASSWORD>"},
      // An empty element stays empty; only the first element of a name is masked.
      {feyda::INFO, "<user></user><password>a</password><password>b</password>", "INFO",
       "<user></user><password>****</password><password>b</password>"},
      {feyda::INFO, "<username>u</username><Proxy-Password>p</proxy-password>", "INFO",
       "<username>****</username><Proxy-Password>****</proxy-password>"},
      // A closing tag before the opening one closes nothing.
      {feyda::INFO, "</password>a<password>b", "INFO", "</password>a<password>b"},
  };
  // Passing the text through "%s" keeps it from being read as a format. Each case gives exactly
  // one line, so line i belongs to case i.
  for (const Case& c : cases) Send(*target, c.level, "%s", c.text);
  const std::vector<std::string> lines = Lines(kLogPath);
  // Has to stop the test on a mismatch, because the loop below indexes `cases` by line number.
  ASSERT_EQ(std::size(cases), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, kLine)) << lines[i];
    EXPECT_EQ(cases[i].level_written, match[1].str()) << cases[i].text;
    EXPECT_EQ(cases[i].written, match[10].str()) << cases[i].text;
  }
}

TEST(LogTargetDefault, LongMessageIsCutAt4094Characters) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  auto target = StartedTarget();
  const std::string longText(5000, 'x');
  Send(*target, feyda::INFO, "%s", longText.c_str());
  // Exactly 4094 characters must arrive uncut. Together with the 5000 above, which lose 906, this
  // pins the limit from both sides.
  Send(*target, feyda::INFO, "%s", longText.substr(0, 4094).c_str());
  const std::vector<std::string> lines = Lines(kLogPath);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(longText.substr(0, 4094), TextOf(lines[0]));
  EXPECT_EQ(longText.substr(0, 4094), TextOf(lines[1]));
}

// Each case starts a target on a log of a given size. A rollover must move the whole old file into
// one archive and put seven header lines before the first message; otherwise the file just grows.
TEST(LogTargetDefault, RollsOverAtTheSizeLimitAndWritesTheHeader) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  struct Case {
    int level;
    uint64_t size;
    bool rolls;
  };
  // 10 MiB from INFO up, 20 MiB at DEBUG, 50 MiB at TRACE; a file of exactly the limit rolls.
  const Case cases[] = {
      {feyda::INFO, kTenMiB - 1, false},    {feyda::INFO, kTenMiB, true},
      {feyda::DEBUG, kTenMiB, false},       {feyda::DEBUG, kTwentyMiB - 1, false},
      {feyda::DEBUG, kTwentyMiB, true},     {feyda::TRACE, kTwentyMiB, false},
      {feyda::TRACE, kFiftyMiB - 1, false}, {feyda::TRACE, kFiftyMiB, true},
  };
  for (const Case& c : cases) {
    const uint64_t size = c.size;
    const bool rolls = c.rolls;
    feyda::DeletePathNoFollow(kLogs);
    ASSERT_TRUE(feyda::CreateFolder(kLogs));
    MakeFileOfSize(kLogPath, size);
    auto target = std::make_unique<LogTargetDefault>("Kestrun");
    // The level is set before Start because Start does the size check and the limit depends on the
    // level. With 10 MiB, INFO rolls and DEBUG does not, so StartedTarget cannot be used here.
    target->SetLevel(c.level);
    ASSERT_TRUE(target->SetLogFile("Kestrun.log", kLogs));
    ASSERT_TRUE(target->Start());
    // Start only notes that a header is due. The header is written with the first message, so this
    // has to be checked before Send.
    EXPECT_EQ(rolls, target->headerPending()) << size << " at level " << c.level;
    Send(*target, feyda::INFO, "first after start");

    std::vector<std::string> archives;
    // The owning pointer closes the directory on every way out of the iteration, including
    // `continue` and a failed ASSERT.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kLogs), closedir);
    while (struct dirent* entry = readdir(dir.get())) {
      // The space in the prefix keeps the live Kestrun.log out of the list.
      if (std::string(entry->d_name).rfind("Kestrun ", 0) == 0) archives.push_back(entry->d_name);
    }
    const std::vector<std::string> lines = Lines(kLogPath);
    // Without a rollover the log begins with a long run of zero bytes that runs into the first
    // message, so that line cannot match kLine. Only the growth of the file is checked.
    if (!rolls) {
      EXPECT_TRUE(archives.empty()) << size;
      uint64_t now = 0;
      feyda::GetFileSize(kLogPath, now);
      EXPECT_GT(now, size);
      continue;
    }
    ASSERT_EQ(1u, archives.size());
    EXPECT_TRUE(
        std::regex_match(archives[0], std::regex(R"(Kestrun \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)")))
        << archives[0];
    uint64_t archived = 0;
    ASSERT_TRUE(feyda::GetFileSize(std::string(kLogs) + "/" + archives[0], archived));
    EXPECT_EQ(size, archived);

    const std::string stars(78, '*');
    const std::vector<std::string> expected = {stars,
                                               "SKL Version: 5.9.1",
                                               "Bit: 64",
                                               "OS Locale: en_US",
                                               "OS Name: Mac OS 13.6.1",
                                               "OS Version: 13.6.1",
                                               stars,
                                               "first after start"};
    ASSERT_EQ(expected.size(), lines.size())
        << size << " at level " << c.level << ": " << ReadFile(kLogPath);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(expected[i], TextOf(lines[i]));
      // Header lines carry the tags of the message that triggered them.
      EXPECT_NE(std::string::npos, lines[i].find("| [INFO] |  | Zelvik | Utilities | Kestrun |"));
    }
  }
}

// Fills the log's folder with old archives, links, a folder and an unrelated file, lets Start roll
// a full log over, and compares the names that remain as a set.
TEST(LogTargetDefault, RolloverPrunesArchivesUnlessKeepMarkerSaysKeeplogs) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  std::string today, yesterday;
  ASSERT_TRUE(feyda::GetDateString(0, today));
  ASSERT_TRUE(feyda::GetDateString(-1, yesterday));
  // Dates and times are zero-padded, so comparing names as strings orders them by time: today's
  // 00-00-01 comes after 00-00-00, and both come after yesterday's 23-59-59.
  const std::string todayOld = "Kestrun " + today + " 00-00-00.log";
  const std::string todayNewer = "Kestrun " + today + " 00-00-01.log";
  const std::string yesterdays = "Kestrun " + yesterday + " 23-59-59.log";
  const std::string ancient = "Kestrun 2001-01-01 00-00-00.log";
  const std::string movedLink = "Kestrun-2001-01-01-00-00-00.log";  // a link moved aside earlier
  const std::string linkToFolder = "Kestrun.d";
  const std::string strayFolder = "Kestrun-old";
  const std::string other = "Other.log";

  struct Case {
    const char* marker;  // content of ruvo.trace, null for none
    bool prunes;
  };
  // The marker's content must match exactly: with a trailing newline "keeplogs" no longer counts
  // and pruning goes ahead.
  const Case cases[] = {{nullptr, true}, {"keeplogs", false}, {"keeplogs\n", true}};
  for (const Case& c : cases) {
    feyda::DeletePathNoFollow(kLogs);
    feyda::DeletePathNoFollow("/tmp/outside");
    ASSERT_TRUE(feyda::CreateFolder(std::string(kLogs) + "/" + strayFolder));
    ASSERT_TRUE(feyda::CreateFolder("/tmp/outside/folder"));
    WriteFile("/tmp/outside/file", "keep me");
    WriteFile("/tmp/outside/folder/inner", "keep me too");
    for (const std::string& name : {todayOld, todayNewer, yesterdays, ancient, other}) {
      WriteFile(std::string(kLogs) + "/" + name, "old");
    }
    WriteFile(std::string(kLogs) + "/" + strayFolder + "/inner", "x");
    ASSERT_EQ(0, symlink("/tmp/outside/file", (std::string(kLogs) + "/" + movedLink).c_str()));
    ASSERT_EQ(0, symlink("/tmp/outside/folder", (std::string(kLogs) + "/" + linkToFolder).c_str()));
    // In the log's own folder this name does not switch the level. At TRACE the limit would be 50
    // MiB, and the 10 MiB file below would not roll at all.
    if (c.marker != nullptr) WriteFile(std::string(kLogs) + "/ruvo.trace", c.marker);
    MakeFileOfSize(kLogPath, kTenMiB);

    // Start does the rollover and the pruning, so the folder can be listed without sending a
    // message.
    auto target = StartedTarget();
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kLogs), closedir);
    std::string newArchive;
    while (struct dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.insert(name);
      // The new archive carries the time of the rollover, which is not known beforehand. It is
      // recognised as the one of today's names that was not planted.
      if (name.rfind("Kestrun " + today, 0) == 0 && name != todayOld && name != todayNewer) {
        newArchive = name;
      }
    }
    ASSERT_FALSE(newArchive.empty()) << c.marker;
    // Pruning goes by the start of the name. Links and folders beginning with "Kestrun" go as
    // well, even a folder with content, while Other.log and the marker stay. Yesterday's archive
    // also goes here, because two of today's are newer.
    std::set<std::string> expected = {"Kestrun.log", newArchive, other};
    if (c.marker != nullptr) expected.insert("ruvo.trace");
    if (c.prunes) {
      // The live file and the two newest archives of today and yesterday stay.
      expected.insert(newArchive > todayNewer ? todayNewer : todayOld);
    } else {
      expected.insert(
          {todayOld, todayNewer, yesterdays, ancient, movedLink, linkToFolder, strayFolder});
    }
    EXPECT_EQ(expected, names) << (c.marker != nullptr ? c.marker : "no marker");
    // Links were removed as links: what they pointed to is untouched.
    EXPECT_EQ("keep me", ReadFile("/tmp/outside/file"));
    EXPECT_EQ("keep me too", ReadFile("/tmp/outside/folder/inner"));
  }
}

TEST(LogTargetDefault, LinkRulesAtTheLogPath) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  umask(022);  // the new file's mode must not depend on it
  ASSERT_TRUE(feyda::CreateFolder("/tmp/elsewhere"));
  WriteFile("/tmp/elsewhere/precious", "precious");
  // The mode differs from the 0666 given to a new log, so a chmod that went through a link would
  // show up in the check at the end of each case.
  chmod("/tmp/elsewhere/precious", 0600);

  enum Plant { kLinkAtPath, kLinkedFolder, kHardLink, kFifo };
  struct Case {
    Plant plant;
    bool opens;
  };
  // Only a symbolic link at the path itself is overcome, by putting a regular file in its place.
  // In the other cases SetLogFile must fail and leave the target disabled, and Start must then
  // fail too.
  const Case cases[] = {
      {kLinkAtPath, true}, {kLinkedFolder, false}, {kHardLink, false}, {kFifo, false}};
  {
    LogTargetDefault target("Kestrun");
    EXPECT_FALSE(target.SetLogFile("sub/Kestrun.log", "/tmp"));  // not a bare name
    EXPECT_FALSE(target.enabled());
    EXPECT_FALSE(target.Start());
  }
  for (const Case& c : cases) {
    feyda::DeletePathNoFollow(kLogs);
    feyda::DeletePathNoFollow("/tmp/real");
    ASSERT_TRUE(feyda::CreateFolder("/tmp/real"));
    std::string folder = kLogs;
    switch (c.plant) {
      case kLinkAtPath:
        ASSERT_TRUE(feyda::CreateFolder(kLogs));
        ASSERT_EQ(0, symlink("/tmp/elsewhere/precious", kLogPath));
        break;
      case kLinkedFolder:
        ASSERT_EQ(0, symlink("/tmp/real", kLogs));
        break;
      case kHardLink:
        ASSERT_TRUE(feyda::CreateFolder(kLogs));
        // A hard link is a second name for the same file: lstat shows a regular file, and anything
        // appended to the log would land in `precious`.
        ASSERT_EQ(0, link("/tmp/elsewhere/precious", kLogPath));
        break;
      case kFifo:  // would block an open for writing
        ASSERT_TRUE(feyda::CreateFolder(kLogs));
        ASSERT_EQ(0, mkfifo(kLogPath, 0666));
        break;
    }
    LogTargetDefault target("Kestrun");
    EXPECT_EQ(c.opens, target.SetLogFile("Kestrun.log", folder.c_str())) << c.plant;
    EXPECT_EQ(c.opens, target.enabled()) << c.plant;
    EXPECT_EQ(c.opens, target.Start()) << c.plant;
    if (c.opens) {
      Send(target, feyda::INFO, "written");
      struct stat info;
      // lstat does not follow links, so a link still sitting at the path would fail the
      // regular-file check.
      ASSERT_EQ(0, lstat(kLogPath, &info));
      EXPECT_TRUE(S_ISREG(info.st_mode));
      // With the umask of 022 a plain open asking for 0666 would give 0644, so the mode has to be
      // set separately.
      EXPECT_EQ(0666u, info.st_mode & 07777);
      EXPECT_EQ("written", TextOf(Lines(kLogPath).at(0)));
    }
    // Nothing planted was written through.
    EXPECT_EQ("precious", ReadFile("/tmp/elsewhere/precious")) << c.plant;
    struct stat precious;
    ASSERT_EQ(0, stat("/tmp/elsewhere/precious", &precious));
    EXPECT_EQ(0600u, precious.st_mode & 07777) << c.plant;
    // Matters for the linked folder: a log created through the link would turn up here.
    EXPECT_FALSE(feyda::PathExists("/tmp/real/Kestrun.log")) << c.plant;
  }
}

// The write lock is shared with other processes that log to the same file.
TEST(LogTargetDefault, WriteWaitsWhileAnotherProcessHoldsTheFileLock) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  // Creates the log before the fork, so both processes can derive the same semaphore key from an
  // existing file.
  auto target = StartedTarget();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  if (holder == 0) {
    feyda::LogSemaphore lock(feyda::LogSemaphore::Variant::kLogFile, kLogPath,
                             feyda::kLogFileProjectId);
    // The byte sent through the pipe tells the parent that the lock is held. Without it the parent
    // could write before the child had locked, and the wait below would not be tested.
    const char result = lock.Lock() ? 'L' : 'F';
    if (write(ready[1], &result, 1) != 1) _exit(2);
    pause();  // killed while holding the lock
    _exit(0);
  }
  char result = '?';
  ASSERT_EQ(1, read(ready[0], &result, 1));
  ASSERT_EQ('L', result);

  // A message below the level returns without waiting for the lock.
  Send(*target, feyda::DEBUG, "dropped");
  // Send is expected to block, so it runs on another thread while this one watches and later ends
  // the holder.
  auto written = std::async(std::launch::async, [&] { Send(*target, feyda::INFO, "waited"); });
  EXPECT_EQ(std::future_status::timeout, written.wait_for(std::chrono::milliseconds(300)));
  EXPECT_TRUE(Lines(kLogPath).empty());

  // The kernel gives the dead holder's unit back.
  kill(holder, SIGKILL);
  // Once the child is reaped its exit is complete and its semaphore unit has been returned, so the
  // writer can go on.
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(std::future_status::ready, written.wait_for(std::chrono::seconds(60)));
  const std::vector<std::string> lines = Lines(kLogPath);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("waited", TextOf(lines[0]));
}

TEST(LogTargetDefault, ProcessesAndThreadsAppendWithoutTornOrLostLines) {
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  // Two processes with 2000 lines of roughly 700 bytes make about 2.8 MB, well under the 10 MiB
  // limit. No rollover can move lines out of the file that is counted below.
  constexpr int kLinesEach = 2000;
  const std::string padding(600, '.');
  { StartedTarget(); }  // creates the file
  std::vector<pid_t> writers;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  for (int process = 0; process < 2; ++process) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The pipe is a starting gate: read returns 0 once every copy of the write end is closed. A
      // child that kept its own copy would wait for itself forever.
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) < 0) _exit(3);
      auto target = StartedTarget();
      // Two threads per process share the target, as the library callbacks do.
      auto half = [&](int parity) {
        for (int i = parity; i < kLinesEach; i += 2) {
          Send(*target, feyda::INFO, "writer %d line %d %s", process, i, padding.c_str());
        }
      };
      std::thread other(half, 1);
      half(0);
      other.join();
      // The parent cannot see expectations that failed in the child, so they travel in the exit
      // status. _exit also keeps the child from running the rest of the test program.
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    writers.push_back(pid);
  }
  close(start[0]);
  // Closing the parent's write end, the last one once the children have closed theirs, lets both
  // writers start together.
  close(start[1]);
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::pair<int, int>> seen;
  // Requires all 600 dots and nothing after them, so a line that was cut or mixed with another
  // fails to match.
  const std::regex text(R"(writer (\d) line (\d+) \.{600})");
  for (const std::string& line : Lines(kLogPath)) {
    std::smatch match;
    const std::string body = TextOf(line);
    ASSERT_TRUE(std::regex_match(body, match, text)) << line;
    EXPECT_TRUE(seen.insert({std::stoi(match[1]), std::stoi(match[2])}).second) << line;
  }
  // Repeated lines were rejected above, so 4000 distinct pairs of process and line number mean
  // that none was lost.
  EXPECT_EQ(2u * kLinesEach, seen.size());
}

}  // namespace

// Root makes the default folder inside the console user's logs folder, which that user can write
// to: a link planted for "Skyloom" must not make root create a folder, owned by the user, wherever
// the link points.
TEST(LogTargetDefault, DefaultFolderRefusesALinkPlantedForItsFolders) {
  KESTRUN_SANDBOXED(kestrun_test::kTesterUid);
  const std::string home = kestrun_test::kTesterHome;
  const std::string logs = home + "/Library/Logs";
  // Parents come first, and each level is handed to the user so that the tree belongs to the user
  // as a real home would.
  for (const std::string& folder : {home, home + "/Library", logs}) {
    ASSERT_TRUE(feyda::CreateFolder(folder));
    ASSERT_EQ(0, chown(folder.c_str(), kestrun_test::kTesterUid, kestrun_test::kTesterGid));
  }
  struct Case {
    const char* link;    // planted as a link to /tmp/rootonly
    const char* before;  // made as a real folder first, or null
  };
  // Covers both folders that the target has to make: first "Skyloom" itself is the link, then
  // "Skyloom" is real and "SKL" inside it is the link.
  const Case cases[] = {{"/Skyloom", nullptr}, {"/Skyloom/SKL", "/Skyloom"}};
  for (const Case& c : cases) {
    feyda::DeletePathNoFollow(logs + "/Skyloom");
    feyda::DeleteFolder("/tmp/rootonly");
    ASSERT_TRUE(feyda::CreateFolder("/tmp/rootonly"));
    // Root's ownership and mode 0755 are the baseline checked below. They would reveal a chown or
    // chmod that went through the link even if no folder was made.
    ASSERT_EQ(0, chmod("/tmp/rootonly", 0755));
    if (c.before != nullptr) {
      ASSERT_TRUE(feyda::CreateFolder(logs + c.before));
    }
    ASSERT_EQ(0, symlink("/tmp/rootonly", (logs + c.link).c_str())) << c.link;

    LogTargetDefault target("RUVO");
    // An empty folder argument selects the default folder below the console user's logs, which the
    // last check of this test spells out.
    EXPECT_FALSE(target.SetLogFile("Tevra.log", "")) << c.link;
    EXPECT_FALSE(target.enabled()) << c.link;

    DIR* dir = opendir("/tmp/rootonly");
    ASSERT_NE(nullptr, dir);
    std::vector<std::string> made;
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") made.push_back(name);
    }
    closedir(dir);
    EXPECT_EQ(std::vector<std::string>(), made) << c.link;
    struct stat info;
    ASSERT_EQ(0, stat("/tmp/rootonly", &info));
    EXPECT_EQ(0u, info.st_uid) << c.link;
    EXPECT_EQ(0755u, info.st_mode & 07777) << c.link;
  }
  // With real folders the default folder is made and shared with the console user as before.
  feyda::DeletePathNoFollow(logs + "/Skyloom");
  LogTargetDefault target("RUVO");
  EXPECT_TRUE(target.SetLogFile("Tevra.log", ""));
  EXPECT_EQ(logs + "/Skyloom/SKL/Tevra.log", target.filePath());
}

// The log's folder belongs to the console user, who can put a link or a hard link to a file only
// root may read at the log's path while a run goes on. The rollover must not copy that file into
// an archive beside the log (the archive is readable there), nor empty it.
TEST(LogTargetDefault, RolloverNeverArchivesAFilePlantedAtTheLogPath) {
  // The link or hard link is planted after the target has started, so the checks made in
  // SetLogFile have already passed and the rollover has to do its own.
  KESTRUN_SANDBOXED(0);
  PrepareMachine();
  ASSERT_TRUE(feyda::CreateFolder("/tmp/elsewhere"));
  const std::string secret = "/tmp/elsewhere/secret";
  enum Plant { kSymbolicLink, kHardLink };
  for (const Plant plant : {kSymbolicLink, kHardLink}) {
    feyda::DeletePathNoFollow(kLogs);
    ASSERT_TRUE(feyda::CreateFolder(kLogs));
    auto target = StartedTarget();
    // Exactly the limit at INFO, so the size alone would call for a rollover. The file is
    // rewritten for each kind of link, so the second case starts from a full one.
    MakeFileOfSize(secret, kTenMiB);
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, unlink(kLogPath));
    // Both paths lie under /tmp because a hard link cannot cross file systems.
    ASSERT_EQ(0, plant == kSymbolicLink ? symlink(secret.c_str(), kLogPath)
                                        : link(secret.c_str(), kLogPath));

    // Called directly, so the outcome comes from the rollover alone and not from a message being
    // written.
    target->CheckRollover();

    std::vector<std::string> archives;
    DIR* dir = opendir(kLogs);
    ASSERT_NE(nullptr, dir);
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("Kestrun ", 0) == 0) archives.push_back(name);
    }
    closedir(dir);
    EXPECT_EQ(std::vector<std::string>(), archives) << plant;
    struct stat info;
    ASSERT_EQ(0, stat(secret.c_str(), &info));
    // An unchanged size shows that the file was not emptied through the link.
    EXPECT_EQ(static_cast<off_t>(kTenMiB), info.st_size) << plant;
  }
}
