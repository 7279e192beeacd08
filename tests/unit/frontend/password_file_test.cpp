/*
 * Checks which password sources ReadPasswordFile accepts, the exact reason it gives for a refusal,
 * and the text it hands back. One temporary folder is filled with entries that differ in mode,
 * owner, type or content; a table then runs each name through the function, and a second loop
 * feeds standard input through a pipe. Giving a file to user 501 with chown needs root, so the
 * test has to run as root.
 */
#include "frontend/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// Every way the file can be unfit, and the fit ones: a file of root's alone, or standard input.
TEST(ReadPasswordFile, TakesOnlyAFileOfRootsAloneOrStandardInput) {
  TempDir dir;
  const auto file = [&](const char* name, const char* text, mode_t mode, uid_t owner) {
    const std::string path = dir / name;
    WriteFile(path, text);
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    EXPECT_EQ(0, chown(path.c_str(), owner, 0));
    return path;
  };
  const std::string good = file("good", "s3cr#t pass\nsecond line\n", 0600, 0);
  // Mode 0400 shows that the owner needs no write permission, and the "\r\n" ending that a
  // carriage return goes with the newline: "ro\r\n" gives "ro".
  file("readonly", "ro\r\n", 0400, 0);
  file("group", "x\n", 0640, 0);
  file("others", "x\n", 0604, 0);
  file("writable", "x\n", 0620, 0);
  file("hers", "x\n", 0600, 501);
  file("empty", "", 0600, 0);
  file("blank", "\nafter\n", 0600, 0);
  // Points at the acceptable file, so the link itself is the only ground for refusal.
  ASSERT_EQ(0, symlink(good.c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0700));
  struct Case {
    const char* name;
    const char* password;  // null: refused with `reason`
    const char* reason;
  };
  const Case cases[] = {
      {"good", "s3cr#t pass", nullptr},
      {"readonly", "ro", nullptr},
      {"group", nullptr, "its group or others may read or write it"},
      {"others", nullptr, "its group or others may read or write it"},
      {"writable", nullptr, "its group or others may read or write it"},
      {"hers", nullptr, "it belongs to user 501, not to root"},
      {"link", nullptr, "it is a link"},
      {"folder", nullptr, "it is not a regular file"},
      {"empty", nullptr, "it holds no password"},
      {"blank", nullptr, "it holds no password"},
      {"missing", nullptr, "it cannot be opened (No such file or directory)"},
  };
  for (const Case& c : cases) {
    // A refusal must leave the caller's string untouched, which this starting value shows.
    std::string password = "unchanged";
    std::string reason;
    const bool ok = ReadPasswordFile(dir / c.name, -1, password, reason);
    EXPECT_EQ(c.password != nullptr, ok) << c.name << ": " << reason;
    EXPECT_EQ(c.password != nullptr ? c.password : "unchanged", password) << c.name;
    if (c.reason != nullptr) {
      EXPECT_EQ(c.reason, reason) << c.name;
    }
  }

  // "-": the first line of standard input.
  for (const char* input : {"from stdin\nrest", "", "\n"}) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ASSERT_EQ(static_cast<ssize_t>(strlen(input)), write(pipeFds[1], input, strlen(input)));
    // Closing the write end before the read gives end of input; with "" the read would otherwise
    // block.
    close(pipeFds[1]);
    std::string password;
    std::string reason;
    const bool ok = ReadPasswordFile("-", pipeFds[0], password, reason);
    close(pipeFds[0]);
    if (input[0] == 'f') {
      EXPECT_TRUE(ok) << reason;
      EXPECT_EQ("from stdin", password);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ("standard input gives no password", reason);
    }
  }
}

}  // namespace
