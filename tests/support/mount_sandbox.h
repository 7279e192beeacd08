#pragma once

// Runs a check in a forked child whose mount namespace is private and whose root is a fresh
// tmpfs holding the host's top-level entries (all of them, or a chosen few), with chosen paths
// (/Users, /Applications, /dev/console, /etc/passwd, ...) replaced by the test's own files and
// folders. Nothing the child does to those paths reaches the host. Needs root (the tests run as
// root).

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrun_test {

// What the sandboxed child sees in place of the host's paths.
struct SandboxSpec {
  struct Bind {
    std::string target;  // absolute path inside the sandbox
    std::string source;  // host path bound there
  };
  struct Link {
    std::string target;  // top-level name ("/var")
    std::string points;  // link content ("private/var")
  };
  std::vector<Bind> binds;
  std::vector<Link> links;  // top-level symbolic links replacing the host's entries
  // The host's top-level entries brought in ("usr", "etc", ...); empty: all of them. Missing
  // ones are left out.
  std::vector<std::string> hostEntries;
};

namespace detail {

inline bool Fail(std::string& error, const std::string& what) {
  error = what + ": " + strerror(errno);
  return false;
}

inline bool IsTopLevel(const std::string& path) {
  return path.size() > 1 && path[0] == '/' && path.find('/', 1) == std::string::npos;
}

inline bool Replaced(const SandboxSpec& spec, const std::string& top) {
  for (const auto& bind : spec.binds) {
    if (bind.target == top) return true;
  }
  for (const auto& link : spec.links) {
    if (link.target == top) return true;
  }
  return false;
}

// Brings the host's top-level entry `name` into `root`: a symbolic link is copied, a folder or
// file is bound.
inline bool BringIn(const std::string& name, const std::string& root, std::string& error) {
  const std::string from = "/" + name;
  const std::string to = root + from;
  struct stat info;
  if (lstat(from.c_str(), &info) != 0) return true;  // nothing to bring in
  if (S_ISLNK(info.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return true;
    target[n] = '\0';
    if (symlink(target, to.c_str()) != 0) return Fail(error, "symlink " + to);
    return true;
  }
  if (S_ISDIR(info.st_mode)) {
    mkdir(to.c_str(), 0755);
  } else {
    close(open(to.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Fail(error, "bind " + from);
  }
  return true;
}

inline bool Enter(const SandboxSpec& spec, const std::string& root, std::string& error) {
  if (unshare(CLONE_NEWNS) != 0) return Fail(error, "unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(error, "make mounts private");
  }
  if (mount("sandbox", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return Fail(error, "tmpfs");
  std::vector<std::string> names = spec.hostEntries;
  if (names.empty()) {
    DIR* host = opendir("/");
    if (host == nullptr) return Fail(error, "opendir /");
    while (dirent* entry = readdir(host)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(host);
  }
  for (const std::string& name : names) {
    if (Replaced(spec, "/" + name)) continue;
    if (!BringIn(name, root, error)) return false;
  }
  for (const auto& link : spec.links) {
    if (symlink(link.points.c_str(), (root + link.target).c_str()) != 0) {
      return Fail(error, "symlink " + link.target);
    }
  }
  for (const auto& bind : spec.binds) {
    const std::string to = root + bind.target;
    struct stat info;
    if (stat(bind.source.c_str(), &info) != 0) return Fail(error, "stat " + bind.source);
    if (lstat(to.c_str(), &info) != 0) {
      // Only the sandbox's own root may gain new entries; anything deeper is the host's.
      if (!IsTopLevel(bind.target)) {
        errno = ENOENT;
        return Fail(error, "no mount point " + bind.target);
      }
      struct stat source;
      stat(bind.source.c_str(), &source);
      if (S_ISDIR(source.st_mode)) {
        mkdir(to.c_str(), 0755);
      } else {
        close(open(to.c_str(), O_CREAT | O_WRONLY, 0644));
      }
    }
    if (mount(bind.source.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail(error, "bind " + bind.target);
    }
  }
  if (chroot(root.c_str()) != 0) return Fail(error, "chroot");
  if (chdir("/") != 0) return Fail(error, "chdir");
  return true;
}

}  // namespace detail

// What a sandboxed child left behind.
struct SandboxRun {
  bool finished = false;  // the sandbox was set up and the body returned
  std::string out;        // what the body returned, or why the sandbox could not be set up
  std::string error;      // when not finished: how the child ended
};

// Runs `body` in the sandbox and hands back what it returned.
inline SandboxRun ForkInSandbox(const SandboxSpec& spec, const std::function<std::string()>& body) {
  SandboxRun run;
  TempDir root;
  int channel[2];
  if (pipe(channel) != 0) {
    run.error = "cannot prepare the sandbox";
    return run;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    run.error = "fork failed";
    return run;
  }
  if (child == 0) {
    close(channel[0]);
    std::string result;
    int code = 0;
    if (!detail::Enter(spec, root.path(), result)) {
      code = 3;
    } else {
      try {
        result = body();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
        code = 10;
      } catch (...) {
        result = "exception";
        code = 10;
      }
    }
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
      if (n <= 0) _exit(11);
      done += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(channel[1]);
  char buffer[65536];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
    run.out.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.finished = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    run.error = "the sandbox could not be set up";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 10) {
    run.error = "the sandboxed body threw";
  } else {
    run.error = "sandboxed child died (status " + std::to_string(status) + ")";
  }
  return run;
}

// Runs `body` in the sandbox and returns what it returns: an empty text for success, otherwise a
// description of what went wrong (a sandbox that cannot be set up is reported the same way).
inline std::string RunInSandbox(const SandboxSpec& spec, const std::function<std::string()>& body) {
  SandboxRun run = ForkInSandbox(spec, body);
  if (run.finished) return run.out;
  return run.out + " (" + run.error + ")";
}

// Collects failed expectations inside a sandboxed body.
class Checks {
 public:
  void Expect(bool condition, const std::string& what) {
    if (!condition) failures_ += what + "\n";
  }
  template <typename A, typename B>
  void ExpectEq(const A& expected, const B& actual, const std::string& what) {
    if (!(expected == actual)) failures_ += what + "\n";
  }
  const std::string& result() const { return failures_; }

 private:
  std::string failures_;
};

// A password database with root and the given users (name, uid, home).
struct User {
  std::string name;
  unsigned uid;
  std::string home;
};

inline std::string PasswdFile(const std::vector<User>& users) {
  std::string text = "root:x:0:0:root:/var/root:/bin/sh\n";
  for (const User& user : users) {
    text += user.name + ":x:" + std::to_string(user.uid) + ":20::" + user.home + ":/bin/sh\n";
  }
  return text;
}

// A stand-in for /dev/console owned by `uid`; empty when it cannot be made.
inline std::string ConsoleFile(const TempDir& dir, unsigned uid) {
  const std::string path = dir / ("console-" + std::to_string(uid));
  WriteFile(path, "");
  if (chown(path.c_str(), uid, 20) != 0) return "";
  return path;
}

}  // namespace kestrun_test
