// The one runner of Quellix operations, against scripted answers of the library.

#include "updater/quellix_operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "feyda/log_core/log_target_registry.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/no_progress_limit.h"
#include "support/recording_logger.h"

namespace {

kestrun_test::MemoryTarget& RunLog() {
  static kestrun_test::MemoryTarget* target = [] {
    auto* t = new kestrun_test::MemoryTarget("QuellixOperation", feyda::DEBUG);
    feyda::RegisterTarget(t);
    return t;
  }();
  return *target;
}

// One answer of QLXGetprogress: its status, error and percentage; a status of -2 makes the call
// fail.
struct Answer {
  int status;
  int error;
  int percent;
};

// The library as a case scripts it.
struct Library {
  std::vector<bool> starts;    // what each start answers, in turn
  std::deque<Answer> answers;  // what each poll answers, in turn
  bool credentials = false;    // whether the command line gave proxy credentials
  bool proxySetOk = true;      // what handing them over answers
  int stalledAtPoll = 0;       // the poll (1-based) at which the watch finds no progress; 0: never
};

Library* gLibrary = nullptr;
int gPolls = 0;
int gCancels = 0;

int GetProgress(int, int* status, int* error, int* percent, const char**, QLXProgressRecord*) {
  if (gLibrary->answers.empty()) return 0;
  const Answer answer = gLibrary->answers.front();
  gLibrary->answers.pop_front();
  if (answer.status == -2) return 0;
  *status = answer.status;
  *error = answer.error;
  *percent = answer.percent;
  return 1;
}

int UserAction(int* error, int action) {
  if (action == QLXActionCancel) ++gCancels;
  *error = 0;
  return 1;
}

const char* EndName(updater::QuellixRunEnd end) {
  switch (end) {
    case updater::QuellixRunEnd::kEnded:
      return "ended";
    case updater::QuellixRunEnd::kNotStarted:
      return "not-started";
    case updater::QuellixRunEnd::kProgressLost:
      return "progress-lost";
    case updater::QuellixRunEnd::kStalled:
      return "stalled";
    case updater::QuellixRunEnd::kProxyNotSet:
      return "proxy-not-set";
    case updater::QuellixRunEnd::kProxyRefused:
      return "proxy-refused";
  }
  return "?";
}

// Runs `kind` against `library` and says how it went: the end, the starts, the credentials handed
// over, the cancels and the last status/error, then every line logged but the per-poll trace.
std::string RunScripted(const updater::QuellixOperationKind& kind, Library library) {
  gLibrary = &library;
  gPolls = gCancels = 0;
  RunLog().messages.clear();
  size_t started = 0;
  int proxySet = 0;
  updater::QuellixOperationCalls calls;
  calls.start = [&](int& error) {
    const bool ok = started < library.starts.size() && library.starts[started];
    ++started;
    error = ok ? 0 : 12;
    return ok;
  };
  calls.getProgress = GetProgress;
  calls.userAction = UserAction;
  if (library.credentials) {
    calls.setProxy = [&] {
      ++proxySet;
      return library.proxySetOk;
    };
  }
  calls.wait = [] {};
  calls.stalled = [&](const updater::QuellixProgress&) {
    return ++gPolls == library.stalledAtPoll;
  };
  feyda::Logger log{"QuellixOperation"};
  const updater::QuellixRunResult result = updater::RunQuellixOperation(log, kind, calls);
  std::string out = std::string(EndName(result.end)) + " starts=" + std::to_string(started) +
                    " proxy=" + std::to_string(proxySet) + " cancels=" + std::to_string(gCancels) +
                    " last=" + std::to_string(result.last.status) + "/" +
                    std::to_string(result.last.error) + "\n";
  for (const kestrun_test::LoggedMessage& m : RunLog().messages) {
    if (m.text.find("statusCode(") == std::string::npos) {
      out += std::to_string(m.level) + " " + m.text + "\n";
    }
  }
  gLibrary = nullptr;
  return out;
}

constexpr int kProxy = QLXErrorProxyCredentialsRequired;
constexpr int kCheckRunning = QLXStatusCheckRunning;
constexpr int kCheckDone = QLXStatusCheckDone;
constexpr int kCheckFailed = 31;  // a status that no kind runs or ends well with
constexpr int kDownloadRunning = QLXStatusDownloadRunning;
constexpr int kDownloadDone = QLXStatusDownloadDone;

TEST(RunQuellixOperation, PollsToTheEndAndRetriesOnceWithTheCredentials) {
  const std::string retryCheck = "30 Proxy credentials are required, retrying the CFU.\n";
  const std::string refused = "50 Quellix failed due to proxy authorization requirements.\n";
  struct Case {
    const char* what;
    const updater::QuellixOperationKind& kind;
    Library library;
    std::string expected;
  };
  const Case cases[] = {
      {"a check that runs and ends well",
       updater::kQuellixCheck,
       {{true}, {{kCheckRunning, 0, 10}, {kCheckRunning, 0, 60}, {kCheckDone, 0, 100}}},
       "ended starts=1 proxy=0 cancels=0 last=" + std::to_string(kCheckDone) + "/0\n"},
      {"a check that fails ends with its own status, and is not retried",
       updater::kQuellixCheck,
       {{true, true}, {{kCheckFailed, 5, 0}}, true},
       "ended starts=1 proxy=0 cancels=0 last=31/5\n"},
      {"214 with credentials: handed over once, started again, ends well",
       updater::kQuellixCheck,
       {{true, true},
        {{kCheckFailed, kProxy, 0}, {kCheckRunning, 0, 5}, {kCheckDone, 0, 100}},
        true},
       "ended starts=2 proxy=1 cancels=0 last=" + std::to_string(kCheckDone) + "/0\n" + retryCheck},
      {"214 without credentials is refused at once",
       updater::kQuellixCheck,
       {{true, true}, {{kCheckFailed, kProxy, 0}}},
       "proxy-refused starts=1 proxy=0 cancels=0 last=31/214\n" + refused},
      {"214 again after the retry is refused: never a third start",
       updater::kQuellixCheck,
       {{true, true, true}, {{kCheckFailed, kProxy, 0}, {kCheckFailed, kProxy, 0}}, true},
       "proxy-refused starts=2 proxy=1 cancels=0 last=31/214\n" + retryCheck + refused},
      {"credentials that cannot be handed over end the run",
       updater::kQuellixCheck,
       {{true, true}, {{kCheckFailed, kProxy, 0}}, true, false},
       "proxy-not-set starts=1 proxy=1 cancels=0 last=31/214\n"
       "50 Proxy credentials are required, failed to set the Quellix proxy info.\n"},
      {"the download's retry line is its own",
       updater::kQuellixDownload,
       {{true, true}, {{kCheckFailed, kProxy, 0}, {kDownloadDone, 0, 100}}, true},
       "ended starts=2 proxy=1 cancels=0 last=" + std::to_string(kDownloadDone) + "/0\n" +
           "30 Proxy credentials are rquired, retrying the CFU.\n"},
      {"an install is never retried with credentials",
       updater::kQuellixInstall,
       {{true, true}, {{kCheckFailed, kProxy, 0}}, true},
       "ended starts=1 proxy=0 cancels=0 last=31/214\n"},
      {"a start that fails (busy for good) ends before any poll",
       updater::kQuellixDownload,
       {{false}, {{kDownloadDone, 0, 100}}},
       "not-started starts=1 proxy=0 cancels=0 last=-1/0\n"},
      {"a poll that fails ends it with the kind's line",
       updater::kQuellixInstall,
       {{true}, {{QLXStatusInstallRunning, 0, 10}, {-2, 0, 0}}},
       "progress-lost starts=1 proxy=0 cancels=0 last=" + std::to_string(QLXStatusInstallRunning) +
           "/0\n" +
           "20  Install progress (10)\n50 Error in fetching the InstallUpdate progress.\n"},
      {"no progress for the limit: given up and cancelled",
       updater::kQuellixCheck,
       {{true},
        {{kCheckRunning, 0, 10}, {kCheckRunning, 0, 10}, {kCheckRunning, 0, 10}},
        false,
        true,
        3},
       "stalled starts=1 proxy=0 cancels=1 last=" + std::to_string(kCheckRunning) + "/0\n" +
           "50 Quellix showed no progress in its check for (" +
           std::to_string(feyda::kNoProgressLimitSeconds) + ") seconds; it is given up.\n"},
      {"a download's percentage is logged when it moves",
       updater::kQuellixDownload,
       {{true},
        {{kDownloadRunning, 0, 0},
         {kDownloadRunning, 0, 40},
         {kDownloadRunning, 0, 40},
         {kDownloadRunning, 0, 90},
         {kDownloadDone, 0, 100}}},
       "ended starts=1 proxy=0 cancels=0 last=" + std::to_string(kDownloadDone) + "/0\n" +
           "20  Download progress (40)\n20  Download progress (90)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, RunScripted(c.kind, c.library)) << c.what;
}

// A start entry point that answers from a script of (result, error) pairs, one per call.
struct Script {
  std::vector<std::pair<int, int>> answers;
  size_t calls = 0;
  std::string lastId;
};
Script* g_script = nullptr;

int ScriptedStart(int* outError, const char* const* ids, int reserved) {
  Script& s = *g_script;
  g_script->lastId = ids[0] != nullptr && ids[1] == nullptr ? ids[0] : "bad id list";
  const auto answer = s.answers[std::min(s.calls, s.answers.size() - 1)];
  ++s.calls;
  *outError = answer.second;
  return reserved == 0 ? answer.first : 0;
}

TEST(StartQuellixOperation, RetriesBusyStartsAtMostTenTimes) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> answers;
    bool started;
    size_t calls;
    int error;
  };
  const Case cases[] = {
      {"starts at once", {{1, 0}}, true, 1, 0},
      {"busy twice, then starts", {{0, 12}, {1, 14}, {1, 0}}, true, 3, 0},
      {"busy for good", {{0, 12}}, false, 10, 12},
      {"fails without naming an error", {{0, 0}}, false, 10, 0},
      {"a real error ends at once", {{1, 23}}, false, 1, 23},
      {"busy, then a real error", {{1, 12}, {1, 5}}, false, 2, 5},
      {"a failing call is tried again", {{0, 5}, {1, 0}}, true, 2, 0},
  };
  for (const Case& c : cases) {
    Script script;
    script.answers = c.answers;
    g_script = &script;
    int error = 99;
    EXPECT_EQ(c.started, updater::StartQuellixOperation(ScriptedStart, "CH-A/1.0", error, 0))
        << c.what;
    EXPECT_EQ(c.calls, script.calls) << c.what;
    EXPECT_EQ(c.error, error) << c.what;
    EXPECT_EQ("CH-A/1.0", script.lastId) << c.what;
  }
  int error = 0;
  EXPECT_FALSE(updater::StartQuellixOperation(nullptr, "CH-A/1.0", error, 0));
  EXPECT_EQ(-1, error);
}

}  // namespace
