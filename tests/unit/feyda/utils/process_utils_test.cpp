#include "feyda/utils/process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <thread>

#include "feyda/utils/utils_log_hook.h"
#include "support/mount_sandbox.h"
#include "support/recording_logger.h"
#include "support/sandboxed_test.h"

namespace {

using kestrun_test::ReadFile;
using kestrun_test::RecordingLogger;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// The folder and process helpers report through the stand-alone logger, whose instance sets up
// a log file in the console user's logs folder; their tests therefore run in a sandbox.

std::string Script(const std::string& path, const std::string& body, mode_t mode = 0755) {
  // The shebang lets the kernel start the file directly, so the shell itself becomes the child
  // process. Returning the path allows a call to stand inside a case table.
  WriteFile(path, "#!/bin/sh\n" + body);
  // An explicit chmod sets exactly this mode whatever the umask is, and it also applies when the
  // file already existed.
  chmod(path.c_str(), mode);
  return path;
}

// Sends this process's standard output and error to a file while it lives.
class CaptureOutput {
 public:
  explicit CaptureOutput(const std::string& path) {
    // Text already buffered belongs to the old output; without this flush it would land in the
    // capture file later.
    fflush(stdout);
    fflush(stderr);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 replaces descriptors 1 and 2 themselves, so child processes that inherit them are
    // captured too, not just this process's stdio.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CaptureOutput() {
    // Flushing must come before the descriptors are restored, or text buffered during the capture
    // would escape to the real output.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
  }

 private:
  // Duplicates of the original descriptors, owned by this object and closed once the destructor
  // has put them back.
  int savedOut_;
  int savedErr_;
};

// A child sees this process's environment: installers rely on HOME, LANG, TMPDIR and the like.
TEST(LaunchProcess, ChildrenGetThisProcesssEnvironment) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  setenv("KESTRUN_PROBE", "inherited", 1);
  setenv("LANG", "fr_FR.UTF-8", 1);
  const std::string program = Script(dir / "env",
                                     "[ \"$KESTRUN_PROBE\" = inherited ] || exit 3\n"
                                     "[ \"$LANG\" = fr_FR.UTF-8 ] || exit 4\n");
  int status = -1;
  unsigned long error = 0;
  EXPECT_TRUE(feyda::LaunchProcess(program, {}, error, true, status, false));
  EXPECT_EQ(0, status);
  unsetenv("KESTRUN_PROBE");
}

// MDM runners may start Kestrun with SIGCHLD ignored, which makes every wait for a child fail, or
// with standard descriptors closed, which the next opened file would take.
TEST(PrepareProcessStart, UndoesAnIgnoredSigchldAndReopensClosedDescriptors) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  const std::string program = Script(dir / "exit5", "exit 5\n");
  struct Case {
    const char* what;
    bool prepare;
    int status;  // the exit status the wait gives
  };
  const Case cases[] = {
      {"SIGCHLD left ignored: the wait fails", false, -1},
      {"after PrepareProcessStart", true, 5},
  };
  for (const Case& c : cases) {
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGCHLD, SIG_IGN);
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      if (c.prepare) feyda::PrepareProcessStart();
      int status = -1;
      unsigned long error = 0;
      if (!feyda::LaunchProcess(program, {}, error, true, status, false)) _exit(10);
      if (status != c.status) _exit(20);
      if (!c.prepare) _exit(0);
      // Each standard descriptor is open on the null device, and a new file gets a higher one.
      struct stat null, seen;
      if (stat("/dev/null", &null) != 0) _exit(30);
      for (int fd = 0; fd <= 2; ++fd) {
        if (fstat(fd, &seen) != 0 || seen.st_rdev != null.st_rdev) _exit(31 + fd);
      }
      if ((fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(34);
      if ((fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) != O_WRONLY) _exit(35);
      const int next = open(program.c_str(), O_RDONLY);
      _exit(next > STDERR_FILENO ? 0 : 36);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.what;
  }
}

TEST(LaunchProcess, ErrorCodesForProgramsThatDoNotStart) {
  TempDir dir;
  WriteFile(dir / "garbage", "\x01\x02garbage");
  chmod((dir / "garbage").c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    unsigned long error;
    std::vector<std::string> messages;  // "level text"
  };
  // Path problems are found before anything is announced, so those rows expect one error message.
  // The other two files exist, so the launch is announced in full and only then fails.
  const Case cases[] = {
      {"empty path", "", feyda::kLaunchEmptyPath, {"50 Inside LaunchProcess. Empty process path"}},
      {"missing program",
       dir / "missing",
       feyda::kLaunchNoProgram,
       {"50 Inside LaunchProcess. Process does not exists at: " + dir / "missing"}},
      {"not executable",
       Script(dir / "plain", "exit 0\n", 0644),
       feyda::kLaunchStartFailed,
       {"20 Launch Process at path " + dir / "plain", "20 Launch Process With Arg 0 : x",
        "30 Launch Process With Task "}},
      {"no executable format",
       dir / "garbage",
       feyda::kLaunchStartFailed,
       {"20 Launch Process at path " + dir / "garbage", "20 Launch Process With Arg 0 : x",
        "30 Launch Process With Task "}},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    unsigned long error = 0;
    int status = 99;
    // The first flag asks to wait for the child, the second to bring it to the front.
    EXPECT_FALSE(feyda::LaunchProcess(c.path, {"x"}, error, true, status, false, &log)) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
    // status is reset to 0 only once a start is attempted; after the two path errors it keeps its
    // 99.
    EXPECT_EQ(c.error == feyda::kLaunchStartFailed ? 0 : 99, status) << c.name;
    std::vector<std::string> messages;
    for (const auto& m : log.messages) {
      messages.push_back(std::to_string(m.level) + " " + m.text);
      EXPECT_EQ("ProcessUtils", m.source);
    }
    EXPECT_EQ(c.messages, messages) << c.name;
  }
}

TEST(LaunchProcess, WithoutWaitReturnsWhileTheChildRuns) {
  TempDir dir;
  const std::string gate = dir / "gate";
  const std::string done = dir / "done";
  // Opening a FIFO blocks until the other end is opened too, which orders the test and the child
  // without any sleeping.
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  ASSERT_EQ(0, mkfifo(done.c_str(), 0600));
  // The child blocks until the test opens the gate, so the call can only have returned early.
  const std::string program =
      Script(dir / "gated", "read line < \"$1\"\necho \"$line $$\" > \"$2\"\nexit 3\n");

  RecordingLogger log;
  unsigned long error = 42;
  int status = 99;
  ASSERT_TRUE(feyda::LaunchProcess(program, {gate, done}, error, false, status, false, &log));
  // Without waiting there is no exit status to give, so 0 replaces the 99; the script's exit code
  // 3 never shows up here.
  EXPECT_EQ(0, status);
  EXPECT_EQ(42u, error);  // not written on success
  EXPECT_EQ("20 Launch Process at path " + program + "\n20 Launch Process With Arg 0 : " + gate +
                "\n20 Launch Process With Arg 1 : " + done + "\n30 Launch Process With Task \n",
            log.texts());

  // This open returns only when the child has opened the gate for reading, so the child is known
  // to be running by then.
  FILE* open_gate = fopen(gate.c_str(), "w");
  ASSERT_NE(nullptr, open_gate);
  fputs("released\n", open_gate);
  fclose(open_gate);
  const std::string answer = ReadFile(done);  // blocks until the child writes
  int pid = 0;
  // The script's $$ is its shell's process id, so an answer of "released 4321" gives 4321. The
  // assertion matters because a pid left at 0 would make the kill calls below address the test's
  // own process group.
  ASSERT_EQ(1, sscanf(answer.c_str(), "released %d", &pid)) << answer;
  // Nobody waited for the child, yet it does not stay behind as a zombie once it has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Signal 0 sends nothing and only asks whether the process exists. It succeeds for a zombie as
  // well, so a failure means the child was really collected. The deadline keeps a child that is
  // never collected from hanging the test.
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(0, kill(pid, 0)) << "child " << pid << " was not collected";

  // Waiting gives the child's exit status.
  const std::string quick = Script(dir / "quick", "exit 5\n");
  ASSERT_TRUE(feyda::LaunchProcess(quick, {}, error, true, status, false, nullptr));
  EXPECT_EQ(5, status);
  // A child ended by a signal yields the bare signal number, 15 for SIGTERM, not the 128 + 15 a
  // shell would report. Callers therefore cannot tell it from an exit status of 15.
  ASSERT_TRUE(feyda::LaunchProcess(Script(dir / "killed", "kill -TERM $$\n"), {}, error, true,
                                   status, false, nullptr));
  EXPECT_EQ(SIGTERM, status);
}

// No application window can be activated here: a child inside an application bundle is found
// and its activation fails; any other child is not found within the five seconds.
TEST(LaunchProcess, BringToFront) {
  TempDir dir;
  // A copy of sleep is placed along a bundle-style path, so the two cases run the same program and
  // differ only in where it lies.
  const std::string app = dir / "Sleeper.app/Contents/MacOS/Sleeper";
  WriteFile(app, ReadFile("/bin/sleep"));
  chmod(app.c_str(), 0755);
  struct Case {
    std::string program;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {app, {"30 Bring application with PID %d to front", "40 Bring to front failed"}},
      {"/bin/sleep",
       {"50 Could not find any application running with PID %d. Cannot do bringToFront"}},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    unsigned long error = 0;
    int status = 99;
    ASSERT_TRUE(feyda::LaunchProcess(c.program, {"60"}, error, false, status, true, &log));
    // Four messages precede the outcome: the path, the one argument, the task and the search line
    // at index 3. The first row thus expects 6 messages, the second 5.
    ASSERT_EQ(4 + c.outcome.size(), log.messages.size()) << log.texts();
    int pid = 0;
    // The call does not hand back the child's pid, so it is read from the log. Stopping when the
    // scan fails keeps a pid of 0 from reaching the kill below, which would hit the test's own
    // process group.
    ASSERT_EQ(1,
              sscanf(log.messages[3].text.c_str(), "Searching for application with PID %d", &pid))
        << log.texts();
    for (size_t i = 0; i < c.outcome.size(); ++i) {
      char expected[256];
      // The expected texts serve as formats; one without %d simply ignores the extra pid argument.
      snprintf(expected, sizeof expected, c.outcome[i].c_str(), pid);
      EXPECT_EQ(expected,
                std::to_string(log.messages[4 + i].level) + " " + log.messages[4 + i].text);
    }
    // The child would otherwise sleep on for the rest of its 60 seconds. The result of waitpid is
    // not checked, so it does not matter if the child has already been collected.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST(GetDataFromFile, ReadsUtf8TextOnly) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The first row mixes sequences of two, three and four bytes. The bad rows each break one rule:
  // "cut sequence" stops after two of the three bytes E2 82 AC, and the last row encodes 0x110000,
  // the first value past the limit.
  const Case cases[] = {
      {"text", "<?xml version=\"1.0\"?>\n<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\n", true},
      {"empty", "", true},
      {"stray byte", "abc\xFF", false},
      {"cut sequence", "abc\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "file", c.bytes);
    std::string text = "untouched";
    EXPECT_EQ(c.ok, feyda::GetDataFromFile(dir / "file", text)) << c.name;
    // A rejected file must leave the caller's string alone rather than hand over a partly read
    // text.
    EXPECT_EQ(c.ok ? c.bytes : "untouched", text) << c.name;
  }
  std::string text = "untouched";
  EXPECT_FALSE(feyda::GetDataFromFile(dir / "missing", text));
  EXPECT_FALSE(feyda::GetDataFromFile(dir.path(), text));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  EXPECT_FALSE(feyda::GetDataFromFile(dir / "fifo", text));  // would block until a writer came
  EXPECT_EQ("untouched", text);
}

// The helpers' failures go to the module hook, which the program points at the stand-alone logger.
std::vector<std::string> gModuleMessages;
void KeepModuleMessage(int level, const char* module, const char* message) {
  gModuleMessages.push_back(std::to_string(level) + " " + module + " " + message);
}

TEST(GetDataFromFile, ReportsAMissingFileThroughTheModuleHook) {
  TempDir dir;
  gModuleMessages.clear();
  feyda::ModuleLogHook before = feyda::SetModuleLogHook(&KeepModuleMessage);
  std::string text;
  EXPECT_FALSE(feyda::GetDataFromFile(dir / "missing", text));
  feyda::SetModuleLogHook(before);
  ASSERT_EQ(1u, gModuleMessages.size());
  EXPECT_EQ(std::to_string(feyda::ERROR) + " ZelvikUtilities GetDataFromFile. File " +
                (dir / "missing") + " does not exist.",
            gModuleMessages[0]);
}

TEST(CreateTempFolder, CreatesANewFolderBelowTmp) {
  KESTRUN_SANDBOXED(0);
  std::string first, second;
  ASSERT_TRUE(feyda::CreateTempFolder(first));
  ASSERT_TRUE(feyda::CreateTempFolder(second));
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(0u, path.find("/tmp/")) << path;
    EXPECT_EQ(41u, path.size()) << path;  // "/tmp/" and a 36-character UUID
    struct stat info;
    EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    // The mask 07777 also covers the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(0700u, info.st_mode & 07777) << path;  // nobody else may enter it
    // These folders lie directly in /tmp, outside any TempDir, so the test removes them itself.
    rmdir(path.c_str());
  }
}

// The folder goes below the parent given; without a usable parent nothing is made.
TEST(CreateFreshFolder, CreatesANewPrivateFolderBelowTheParent) {
  KESTRUN_SANDBOXED(0);
  TempDir dir;
  std::string path;
  ASSERT_TRUE(feyda::CreateFreshFolder(dir.path(), path));
  EXPECT_EQ(dir.path().size() + 37, path.size()) << path;  // "/" and a 36-character UUID
  EXPECT_EQ(0u, path.find(dir.path() + "/")) << path;
  struct stat info;
  ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
  EXPECT_EQ(0700u, info.st_mode & 07777) << path;

  WriteFile(dir / "file", "x");
  // The three unusable parents are an empty path, a path that does not exist and a regular file.
  for (const std::string& parent : {std::string(), dir / "missing", dir / "file"}) {
    std::string untouched = "untouched";
    EXPECT_FALSE(feyda::CreateFreshFolder(parent, untouched)) << parent;
    EXPECT_EQ("untouched", untouched) << parent;
  }
}

}  // namespace
