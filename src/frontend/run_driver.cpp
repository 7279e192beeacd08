#include "frontend/run_driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "feyda/log/run_log.h"
#include "feyda/log/standalone_logger.h"
#include "feyda/log_core/log_target_registry.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/trusted_path.h"
#include "frontend/kestrun_version.h"
#include "frontend/option_parser.h"
#include "frontend/password_file.h"
#include "frontend/update_run.h"
#include "platform/console_user.h"
#include "platform/standard_folders.h"

namespace {

constexpr const char kVersion[] = KESTRUN_VERSION;
constexpr const char kHashes[] = "##################################################";

enum OptionId {
  kHelp = 0,
  kProxyUserName = 1,
  kProxyPassword = 2,
  kChannelIds = 3,
  kAction = 4,
  kProductVersions = 5,
  kProxyPasswordFile = 6
};

// Compares an action verb with a known one: equal length, letter case ignored.
bool SameVerb(const std::string& given, const char* verb) {
  return given.size() == std::strlen(verb) && strncasecmp(given.c_str(), verb, given.size()) == 0;
}

// The proxy passwords taken out of argv: where each text began and a copy of it. Plain C storage,
// so that the program can take them before any C++ object of it is constructed.
constexpr int kMaxTakenSecrets = 64;
const char* gTakenWhere[kMaxTakenSecrets];
char* gTakenValue[kMaxTakenSecrets];
int gTakenCount = 0;

// The password that stood at `where` before it was wiped ("" when none did).
std::string TakenPassword(const char* where) {
  for (int i = 0; i < gTakenCount; ++i) {
    if (gTakenWhere[i] == where) return gTakenValue[i] != nullptr ? gTakenValue[i] : "";
  }
  return "";
}

void ClosingLines(feyda::Logger& log, int code) {
  log.Info("%s", kHashes);
  log.Info("Ending the Kestrun Return Code (%d)", code);
  log.Info("%s", kHashes);
  log.Info("%s", kHashes);
  log.Info("\n");
}

}  // namespace

void TakeProxyPasswords(int argc, char** argv) {
  static const char kOption[] = "--proxyPassword=";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || std::strncmp(argv[i], kOption, sizeof kOption - 1) != 0) continue;
    char* text = argv[i] + sizeof kOption - 1;
    bool known = false;
    for (int k = 0; k < gTakenCount && !known; ++k) known = gTakenWhere[k] == text;
    if (known || gTakenCount == kMaxTakenSecrets) {
      // Taken before, or no room to keep it: wiped all the same, never left readable.
      std::memset(text, 0, std::strlen(text));
      continue;
    }
    const size_t length = std::strlen(text);
    gTakenWhere[gTakenCount] = text;
    gTakenValue[gTakenCount] = strndup(text, length);
    ++gTakenCount;
    std::memset(text, 0, length);
  }
}

namespace {

// Whether only root can change the executable that runs as root and the folders above it (a user
// who can replace it owns the Mac). A failure is one warning naming the entry and the rule; the
// run goes on, as the administrator asked for it.
bool CheckOwnPlace(feyda::Logger& log) {
  std::string executable;
  feyda::TrustRefusal refusal;
  if (!platform::ExecutablePath(executable)) {
    log.Warn("", "Cannot tell where Kestrun's executable lies; its place is not checked.");
    return false;
  }
  if (feyda::IsRootControlledPath(executable, &refusal)) return true;
  log.Warn("", "Kestrun runs from a place that others than root can change (%s): %s",
           executable.c_str(), refusal.Describe().c_str());
  return false;
}

// The password of --proxyPasswordFile into `request`, read before any update work. False, with
// the reason on stderr and in the log, when both forms were given or the file cannot be used: the
// run then ends as for a wrong command line.
bool TakePasswordFile(feyda::Logger& log, bool passwordGiven, bool fileGiven,
                      const std::string& file, UpdateRunRequest& request) {
  if (!fileGiven) return true;
  std::string problem;
  if (passwordGiven) {
    problem = "The proxy password was given both as an argument and in a file.";
  } else {
    std::string reason;
    if (ReadPasswordFile(file, STDIN_FILENO, request.proxyPassword, reason)) return true;
    problem = "The proxy password file (" + file + ") cannot be used: " + reason + ".";
  }
  log.Error("", "%s", problem.c_str());
  std::fprintf(stderr, "%s\n", problem.c_str());
  return false;
}

}  // namespace

int RunDriver(int argc, char** argv) {
  TakeProxyPasswords(argc, argv);
  feyda::RouteModuleMessagesToStandaloneLogger();
  const time_t started = time(nullptr);

  // The run's log target must outlive every message sent to "Kestrun", including those of
  // objects destroyed after this function returns, so it lives until the process ends.
  static std::unique_ptr<feyda::LogTargetDefault> runLog;
  std::string logFallback;
  runLog = feyda::SetUpRunLog(&logFallback);
  if (!runLog) return 1;  // no usable logs folder at all: SetUpRunLog said so on stderr

  feyda::Logger log = feyda::KestrunLogger();

  log.Info("\n");
  log.Info("%s", kHashes);
  log.Info("%s", kHashes);
  log.Info("Launching the Kestrun...");
  log.Info("Kestrun version is : %s", kVersion);
  std::printf("Kestrun version is : %s\n", kVersion);
  if (!logFallback.empty()) log.Warn("", "%s", logFallback.c_str());

  const bool executableTrusted = CheckOwnPlace(log);

  UpdateRunRequest request;
  std::string action;
  std::string passwordFile;
  bool passwordFileGiven = false;
  bool passwordGiven = false;
  bool parseFailed = false;
  OptionParser parser;
  parser.init(argc, argv, kKestrunOptions, kExactMatch);
  while (parser.next()) {
    if (parser.lastError() < 0) {
      std::fprintf(stderr, "%s : %s\n", OptionErrorMessage(parser.lastError()),
                   parser.optionText());
      parser.stop();
      parseFailed = true;
      break;
    }
    const char* argument = parser.optionArg() != nullptr ? parser.optionArg() : "";
    switch (parser.optionId()) {
      case kHelp:
        log.Info("Commandline syntax help was asked. Returning ...");
        printUsage();
        ClosingLines(log, 0);
        return 0;
      case kProxyUserName:
        request.proxyUserName = argument;
        break;
      case kProxyPassword:
        request.proxyPassword = TakenPassword(parser.optionArg());
        passwordGiven = true;
        break;
      case kProxyPasswordFile:
        passwordFile = argument;
        passwordFileGiven = true;
        break;
      case kChannelIds:
        request.channelIds = argument;
        break;
      case kAction:
        action = argument;
        break;
      case kProductVersions:
        request.productVersions = argument;
        break;
      default:
        break;
    }
  }

  std::printf("Starting the Kestrun...\n\n");

  bool valid = true;
  if (!TakePasswordFile(log, passwordGiven, passwordFileGiven, passwordFile, request)) {
    valid = false;
  } else if (parser.fileCount() != 0) {
    valid = false;
  } else if (!request.proxyPassword.empty() && request.proxyUserName.empty()) {
    log.Error("", "Proxy Password specified without Proxy UserName.");
    std::fprintf(stderr, "Proxy Password specified without Proxy UserName.\n");
    valid = false;
  } else if (parseFailed) {
    valid = false;
  } else if (!action.empty()) {
    int mode = -1;
    for (int candidate : {kActionList, kActionDownload, kActionInstall}) {
      if (mode < 0 && SameVerb(action, ActionName(candidate))) mode = candidate;
    }
    if (mode < 0) {
      log.Error("", "Invalid action parameter specified.");
      std::fprintf(stderr, "Invalid action parameter specified.\n");
      valid = false;
    } else {
      request.actionMode = mode;
    }
  }

  int code;
  if (!valid) {
    log.Error("", "Missing or Incorrect parameters.");
    std::fprintf(stderr, "Missing or Incorrect parameters.\n");
    printUsage();
    code = 1;
  } else if (geteuid() != 0) {
    log.Error("", "Kestrun not launched with Admin privileges.");
    std::printf("\nKestrun not launched with Admin privileges.\n");
    code = 1;
  } else {
    code = runUpdates(request, [&](RunReport& report) {
      report.processId = static_cast<long>(getpid());
      report.kestrunVersion = kVersion;
      report.startTime = started;
      report.endTime = time(nullptr);
      platform::ConsoleUserInfo user;
      if (platform::ConsoleUser(user)) report.consoleUser = user.name;
      report.logPath = runLog->filePath();
      report.executableTrusted = executableTrusted;
      const feyda::LevelCounts counts = feyda::CountedLevels(feyda::kRunLogTarget);
      report.warnings = counts.warnings;
      report.errors = counts.errors;
      report.logWritten = runLog->logWritten();
      std::string error;
      if (!WriteRunReport(report, kRunReportFolder, error)) {
        // The MDM may read only stderr and the report: an earlier run's report no longer stands.
        log.Warn("", "The run report could not be written: %s", error.c_str());
        std::fprintf(stderr, "The run report could not be written: %s\n", error.c_str());
      }
    });
  }

  std::fflush(stdout);
  std::fprintf(code == 0 ? stdout : stderr, "Kestrun exiting with Return Code (%d)\n", code);
  std::fflush(stdout);
  ClosingLines(log, code);
  return code;
}
