#pragma once

// A simulated Mac for the Harbo path (a tree whose /private/tmp is shared by everyone, as on a
// real machine) and a helper library stand-in that behaves like the agent's: it records each call
// and, for "list", writes the version file the test asked for.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "feyda/log_core/log_target_registry.h"
#include "harbo/harbo_update.h"
#include "support/mac_sandbox.h"
#include "support/recording_logger.h"

namespace harbo_test {

// Runs `body` on a fresh simulated Mac; the result is what `body` returned, or why the machine
// failed.
inline std::string OnSimulatedMac(const std::function<std::string()>& body,
                                  const std::function<void(const std::string&)>& prepare = {}) {
  inventory_test::TempDir tree;
  std::filesystem::create_directories(tree.path() + "/private/tmp");
  std::filesystem::create_directories(tree.path() + "/private/var/tmp");
  chmod((tree.path() + "/private/tmp").c_str(), 01777);
  if (prepare) prepare(tree.path());
  std::string out, error;
  if (!inventory_test::RunOnSimulatedMac(tree.path(), body, out, error)) return error;
  return out;
}

// The "Kestrun" log target of the sandboxed child (messages at DEBUG and above).
inline kestrun_test::MemoryTarget& KestrunLog() {
  static kestrun_test::MemoryTarget* target = [] {
    auto* t = new kestrun_test::MemoryTarget("Kestrun", 20);
    feyda::RegisterTarget(t);
    return t;
  }();
  return *target;
}

// Runs `action` as uid 501 in a child process; true when it returned true.
inline bool AsOtherUser(const std::function<bool()>& action) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(20) != 0 || setuid(501) != 0) _exit(2);
    _exit(action() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// What the stand-in helper saw and what it answers.
struct FakeHelper {
  struct Call {
    std::string bundleId, action, user, password;
    bool withProxy;
  };
  std::vector<Call> calls;
  std::map<std::string, int> codes;           // bundle identifier -> code (default 0)
  std::map<std::string, std::string> writes;  // bundle identifier -> version file content
};

inline FakeHelper& Helper() {
  static FakeHelper helper;
  return helper;
}

inline int Answer(const char* bundleId, const char* action) {
  FakeHelper& h = Helper();
  auto write = h.writes.find(bundleId);
  if (write != h.writes.end()) {
    WriteText("/private/tmp/" + std::string(bundleId) + ".upd.version.txt", write->second);
  }
  auto code = h.codes.find(bundleId);
  return code == h.codes.end() ? 0 : code->second;
}

inline int FakeCheckWithProxy(const char* bundleId, const char* action, const char* user,
                              const char* password) {
  Helper().calls.push_back({bundleId, action, user, password, true});
  return Answer(bundleId, action);
}

inline int FakeCheck(const char* bundleId, const char* action) {
  Helper().calls.push_back({bundleId, action, "", "", false});
  return Answer(bundleId, action);
}

// The process-wide versions and lists, put back as they were when the holder goes.
class SavedHarboState {
 public:
  SavedHarboState()
      : pellum_(Harbo::pellumVersion),
        lectra_(Harbo::lectraVersion),
        pellumIds_(Harbo::pellumBundleIds),
        lectraIds_(Harbo::lectraBundleIds) {}
  ~SavedHarboState() {
    Harbo::pellumVersion = pellum_;
    Harbo::lectraVersion = lectra_;
    Harbo::pellumBundleIds = pellumIds_;
    Harbo::lectraBundleIds = lectraIds_;
  }

 private:
  std::string pellum_, lectra_;
  std::vector<std::string> pellumIds_, lectraIds_;
};

}  // namespace harbo_test
