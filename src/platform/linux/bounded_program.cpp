#include "platform/bounded_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// In the child: reports through the ready pipe that the program was not started, and why (the
// error number), and ends.
[[noreturn]] void ChildFailed(int readyFd) {
  const int error = errno != 0 ? errno : ENOEXEC;
  if (write(readyFd, &error, sizeof error) < 0) {
  }
  _exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void StartChild(const BoundedProgram& program, char* const* argv, int outputFd,
                             const char* folder, int readyFd) {
  setpgid(0, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(outputFd >= 0 ? outputFd : null, 1) < 0 ||
      dup2(null, 2) < 0) {
    ChildFailed(readyFd);
  }
  if (folder[0] != '\0' && chdir(folder) != 0) ChildFailed(readyFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  // Every descriptor but the three standard ones and the checked program closes on exec.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != program.programFd && fd != readyFd && fd != program.inheritedFd) close(fd);
  }
  if (program.inheritedFd >= 0 && fcntl(program.inheritedFd, F_SETFD, 0) != 0) {
    ChildFailed(readyFd);
  }
  // The child gets this process's environment, as installers expect (HOME, LANG, TMPDIR).
  if (program.programFd >= 0) {
    // A script's interpreter opens the script as /dev/fd/N, the very file behind the descriptor,
    // so the descriptor must stay open across the exec.
    if (fcntl(program.programFd, F_SETFD, 0) != 0) ChildFailed(readyFd);
    syscall(SYS_execveat, program.programFd, "", argv, environ, AT_EMPTY_PATH);
  } else {
    execve(program.path.c_str(), argv, environ);
  }
  ChildFailed(readyFd);
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool RunBoundedProgram(const BoundedProgram& program, BoundedProgramResult& result) {
  result = BoundedProgramResult();
  if (program.path.empty()) return false;
  std::vector<std::string> words;
  words.push_back(program.path);
  words.insert(words.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::string folder = program.workingFolder;
  if (folder.empty()) {
    const size_t slash = program.path.find_last_of('/');
    folder = slash == std::string::npos ? "" : (slash == 0 ? "/" : program.path.substr(0, slash));
  }

  int output[2] = {-1, -1};
  int ready[2] = {-1, -1};
  if ((program.captureOutput && pipe2(output, O_CLOEXEC) != 0) || pipe2(ready, O_CLOEXEC) != 0) {
    for (int fd : {output[0], output[1], ready[0]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) StartChild(program, argv.data(), output[1], folder.c_str(), ready[1]);
  if (output[1] >= 0) close(output[1]);
  close(ready[1]);
  if (pid < 0) {
    if (output[0] >= 0) close(output[0]);
    close(ready[0]);
    return false;
  }
  // The ready pipe closes on exec; an error number in it means the exec failed.
  int failed = 0;
  ssize_t got;
  do {
    got = read(ready[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  close(ready[0]);
  result.started = got == 0;
  if (!result.started) result.startError = got == sizeof failed ? failed : EIO;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(program.timeoutMs);
  int status = 0;
  bool ended = false;
  int outputFd = output[0];
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (outputFd >= 0) {
      pollfd watch = {outputFd, POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(left < 50 ? left : 50));
      if (ready > 0) {
        char buffer[8192];
        const ssize_t n = read(outputFd, buffer, sizeof buffer);
        if (n > 0) {
          const size_t room = program.maxOutputBytes > result.output.size()
                                  ? program.maxOutputBytes - result.output.size()
                                  : 0;
          result.output.append(buffer, static_cast<size_t>(n) < room ? n : room);
        } else if (n == 0 || errno != EINTR) {
          close(outputFd);
          outputFd = -1;
        }
      }
    } else {
      const timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
    } else if (done < 0 && errno != EINTR) {
      break;
    }
  }
  if (outputFd >= 0) {
    // Whatever the program wrote before it ended is still in the pipe; a process it left behind
    // may hold the pipe open, so nothing here waits.
    fcntl(outputFd, F_SETFL, O_NONBLOCK);
    char buffer[8192];
    ssize_t n;
    while (ended && (n = read(outputFd, buffer, sizeof buffer)) > 0 &&
           result.output.size() < program.maxOutputBytes) {
      result.output.append(buffer, static_cast<size_t>(n));
    }
    close(outputFd);
  }
  if (!ended) return false;
  result.exitStatus = StatusOf(status);
  return result.started;
}

}  // namespace platform
