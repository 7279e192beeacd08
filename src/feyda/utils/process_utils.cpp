#include "feyda/utils/process_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "feyda/log_core/log_level.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/utils_log_hook.h"
#include "platform/applications.h"
#include "platform/file_reader.h"

namespace feyda {
namespace {

constexpr const char* kSource = "ProcessUtils";
constexpr const char* kModule = "ZelvikUtilities";

// The largest text file GetDataFromFile reads; a larger one is refused before it is read.
constexpr uint64_t kMaxDataFileBytes = 256u << 20;
constexpr auto kBringToFrontTimeout = std::chrono::seconds(5);
constexpr auto kEventLoopSlice = std::chrono::milliseconds(10);

// The folder and process helpers report through the module operations of the stand-alone logger,
// reached through the module hook (utils_log_hook.h).
#define ZELVIK_ERROR(...) ModuleLog(ERROR, kModule, __VA_ARGS__)

// Messages of LaunchProcess go to its optional logger only.
void LaunchLog(AbstractLogger* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LaunchLog(AbstractLogger* logger, int level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->LogV(level, "", kSource, format, args);
  va_end(args);
}

// posix_spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    attributesOk_ = posix_spawnattr_init(&attributes_) == 0;
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attributesOk_) posix_spawnattr_destroy(&attributes_);
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with no blocked signals and with SIGPIPE and SIGCHLD at their defaults,
  // whatever the caller arranged for itself.
  bool Prepare() {
    if (!attributesOk_ || !actionsOk_) return false;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
               0;
  }
  bool DiscardOutput() {
    return posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) ==
               0;
  }
  bool ChangeFolder(const std::string& folder) {
    return posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()) == 0;
  }

  // Starts the program; 0 and `pid` on success, otherwise the error number.
  int Spawn(const std::string& path, const std::vector<std::string>& arguments, pid_t& pid) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Children get this process's environment, as the installers and TarnSetup expect (HOME, LANG,
    // TMPDIR); Kestrun itself reads none of it.
    return posix_spawn(&pid, path.c_str(), &actions_, &attributes_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  bool attributesOk_ = false;
  bool actionsOk_ = false;
};

// Waits for the child to end: its exit code, or the number of the signal that ended it. -1 when
// the child cannot be waited for.
int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

bool StatPath(const std::string& path, struct stat& info) {
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   unsigned long& outError, bool wait, int& outExitStatus, bool bringToFront,
                   AbstractLogger* logger) {
  if (path.empty()) {
    outError = kLaunchEmptyPath;
    LaunchLog(logger, feyda::ERROR, "Inside LaunchProcess. Empty process path");
    return false;
  }
  struct stat info;
  if (!StatPath(path, info)) {
    outError = kLaunchNoProgram;
    LaunchLog(logger, feyda::ERROR, "Inside LaunchProcess. Process does not exists at: %s",
              path.c_str());
    return false;
  }
  LaunchLog(logger, feyda::DEBUG, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    LaunchLog(logger, feyda::DEBUG, "Launch Process With Arg %d : %s", static_cast<int>(i),
              arguments[i].c_str());
  }
  LaunchLog(logger, feyda::INFO, "Launch Process With Task ");

  SpawnSetup setup;
  pid_t pid = 0;
  if (!setup.Prepare() || setup.Spawn(path, arguments, pid) != 0) {
    outError = kLaunchStartFailed;
    outExitStatus = 0;
    return false;
  }

  if (bringToFront) {
    LaunchLog(logger, feyda::INFO, "Searching for application with PID %d", static_cast<int>(pid));
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + kBringToFrontTimeout;
    while (!found) {
      for (const platform::RunningApplication& application : platform::RunningApplications()) {
        if (application.pid == pid) found = true;
      }
      if (found || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kEventLoopSlice);
    }
    if (found) {
      LaunchLog(logger, feyda::INFO, "Bring application with PID %d to front",
                static_cast<int>(pid));
      if (platform::ActivateApplication(pid)) {
        LaunchLog(logger, feyda::INFO, "Bring to front success");
      } else {
        LaunchLog(logger, feyda::WARN, "Bring to front failed");
      }
    } else {
      LaunchLog(logger, feyda::ERROR,
                "Could not find any application running with PID %d. Cannot do bringToFront",
                static_cast<int>(pid));
    }
  }

  outExitStatus = 0;
  if (wait) {
    outExitStatus = WaitForExit(pid);
  } else {
    // Nobody waits for this child; a detached waiter collects it when it ends so that it does
    // not linger as a zombie for the rest of the run.
    try {
      std::thread([pid] { WaitForExit(pid); }).detach();
    } catch (...) {
    }
  }
  return true;
}

bool GetDataFromFile(const std::string& path, std::string& outText) {
  struct stat info;
  if (!StatPath(path, info)) {
    ZELVIK_ERROR("GetDataFromFile. File %s does not exist.", path.c_str());
    return false;
  }
  std::string text;
  const int error = platform::ReadWholeFile(path, kMaxDataFileBytes, text);
  if (error != 0) {
    ZELVIK_ERROR("GetDataFromFile. Get String error %s. From file %s", std::strerror(error),
                 path.c_str());
    return false;
  }
  if (!IsValidUtf8(text)) {
    ZELVIK_ERROR("GetDataFromFile. Get String error %s. From file %s", "text is not UTF-8",
                 path.c_str());
    return false;
  }
  outText = std::move(text);
  return true;
}

bool CreateFreshFolder(const std::string& parent, std::string& outPath, const std::string& prefix) {
  std::string uuid;
  if (parent.empty() || !CreateUUIDString(uuid)) return false;
  const std::string path = (parent == "/" ? "" : parent) + "/" + prefix + uuid;
  // A new folder only its creator can enter: the parent may be shared (/tmp), so a folder found
  // under the name (planted by another user) is never taken over, and nobody else can place or
  // swap files in it.
  if (mkdir(path.c_str(), 0700) != 0) return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return false;
  }
  outPath = path;
  return true;
}

bool CreateTempFolder(std::string& outPath) { return CreateFreshFolder("/tmp", outPath); }

void PrepareProcessStart() {
  // An ignored SIGCHLD makes the system reap children by itself, and every wait for one fails.
  signal(SIGCHLD, SIG_DFL);
  // A closed standard descriptor would be taken by the next file opened (the log), and what is
  // printed to it would land in that file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace feyda
