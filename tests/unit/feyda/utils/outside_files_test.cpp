// Every reader of outside files takes only a regular file within its size cap, and never waits:
// a FIFO planted where a document, a property list, a library or a text is expected is refused at
// once, and a huge file is refused before any of it is read.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/native_library.h"
#include "feyda/utils/process_utils.h"
#include "feyda/utils/xml_parser.h"
#include "platform/file_reader.h"
#include "platform/property_list.h"
#include "support/sandboxed_test.h"

namespace {

using kestrun_test::TempDir;

struct Reader {
  const char* name;
  std::function<bool(const std::string& path)> read;  // true when the file was accepted
};

const Reader kReaders[] = {
    {"XMLParser::initWithXMLPath",
     [](const std::string& path) { return feyda::XMLParser().initWithXMLPath(path); }},
    {"GetDataFromFile",
     [](const std::string& path) {
       std::string text;
       return feyda::GetDataFromFile(path, text);
     }},
    {"ReadPropertyListFile",
     [](const std::string& path) {
       platform::PropertyValue value;
       return platform::ReadPropertyListFile(path, value);
     }},
    {"GetDynamicLibraryVersion",
     [](const std::string& path) {
       feyda::VersionNumbers numbers;
       return feyda::GetDynamicLibraryVersion(path, numbers);
     }},
    {"NativeLibrary::Load",
     [](const std::string& path) { return feyda::NativeLibrary().Load(path); }},
    {"CopyFileContents (source)",
     [](const std::string& path) { return feyda::CopyFileContents(path, path + ".copy", false); }},
};

// Runs `read` in a child that is killed after 30 seconds: a reader that waits on a FIFO would
// otherwise hang the test program. 'A' accepted, 'R' refused, 'H' hung.
char Outcome(const Reader& reader, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    _exit(reader.read(path) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 'H';
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'A' : 'R';
}

TEST(OutsideFiles, FifoIsRefusedWithoutWaiting) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  const std::string fifo = dir / "planted";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  for (const Reader& reader : kReaders) {
    EXPECT_EQ('R', Outcome(reader, fifo)) << reader.name;
  }
}

TEST(OutsideFiles, HugeFileIsRefusedBeforeItIsRead) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  // 5 GiB without a byte on disk; reading it would take that much memory.
  const std::string huge = dir / "huge.xml";
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, off_t{5} << 30));
  close(fd);
  for (const Reader& reader : kReaders) {
    if (std::string(reader.name) == "NativeLibrary::Load" ||
        std::string(reader.name) == "CopyFileContents (source)") {
      continue;  // neither reads the whole file into memory
    }
    EXPECT_EQ('R', Outcome(reader, huge)) << reader.name;
  }
  std::string bytes = "untouched";
  EXPECT_EQ(EFBIG, platform::ReadWholeFile(huge, 256u << 20, bytes));
  EXPECT_EQ("untouched", bytes);
}

TEST(ReadWholeFile, ReadsRegularFilesUpToTheCap) {
  TempDir dir;
  kestrun_test::WriteFile(dir / "ten", "0123456789");
  struct Case {
    std::string path;
    uint64_t cap;
    int error;
    const char* bytes;
  };
  const Case cases[] = {
      {dir / "ten", 10, 0, "0123456789"},  // the cap is inclusive
      {dir / "ten", 9, EFBIG, "before"},        {dir.path(), 100, EISDIR, "before"},
      {"/dev/null", 100, EINVAL, "before"},  // a device is not a regular file
      {dir / "missing", 100, ENOENT, "before"}, {"", 100, ENOENT, "before"},
  };
  for (const Case& c : cases) {
    std::string bytes = "before";
    EXPECT_EQ(c.error, platform::ReadWholeFile(c.path, c.cap, bytes)) << c.path << " " << c.cap;
    EXPECT_EQ(c.bytes, bytes) << c.path << " " << c.cap;
  }
}

}  // namespace
