#include "feyda/log/log_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using feyda::LogStream;
using kestrun_test::ReadFile;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// The log's folders belong to its user, who can swap one of them for a link just after the
// target's link checks. The file operations themselves must then refuse to go through it, or root
// would create, truncate or copy files wherever the link points.
TEST(LogStream, NothingIsOpenedBelowALinkedFolder) {
  TempDir scratch;
  const std::string real = scratch / "real";
  const std::string linked = scratch / "linked";
  WriteFile(real + "/Kestrun.log", "kept\n");
  ASSERT_EQ(0, symlink(real.c_str(), linked.c_str()));
  ASSERT_EQ(0, lchown(linked.c_str(), 501, 20));  // the user's link

  LogStream stream;
  bool created = true;
  EXPECT_FALSE(stream.OpenForAppend(linked + "/Kestrun.log", created));
  EXPECT_FALSE(stream.OpenForAppend(linked + "/New.log", created));
  EXPECT_FALSE(feyda::TruncateLogFile(linked + "/Kestrun.log"));
  uint64_t size = 0;
  EXPECT_FALSE(feyda::GetLogFileSize(linked + "/Kestrun.log", size));
  EXPECT_FALSE(feyda::CopyLogFile(linked + "/Kestrun.log", scratch / "archive.log"));
  EXPECT_FALSE(feyda::CopyLogFile(real + "/Kestrun.log", linked + "/archive.log"));
  EXPECT_EQ("kept\n", ReadFile(real + "/Kestrun.log"));
  struct stat info;
  EXPECT_NE(0, lstat((real + "/New.log").c_str(), &info));
  EXPECT_NE(0, lstat((real + "/archive.log").c_str(), &info));
  EXPECT_NE(0, lstat((scratch / "archive.log").c_str(), &info));

  // The same files through their real folder.
  ASSERT_TRUE(stream.OpenForAppend(real + "/Kestrun.log", created));
  EXPECT_FALSE(created);
  EXPECT_TRUE(stream.AppendLine("more"));
  stream.Close();
  ASSERT_TRUE(feyda::GetLogFileSize(real + "/Kestrun.log", size));
  EXPECT_EQ(10u, size);
  EXPECT_TRUE(feyda::CopyLogFile(real + "/Kestrun.log", scratch / "archive.log"));
  EXPECT_EQ("kept\nmore\n", ReadFile(scratch / "archive.log"));
  EXPECT_TRUE(feyda::TruncateLogFile(real + "/Kestrun.log"));
  EXPECT_EQ("", ReadFile(real + "/Kestrun.log"));
}

}  // namespace
