#pragma once

// Test helpers that give a test its own view of the machine: a forked child whose mount
// namespace is private and whose root is a fresh copy of the host's top-level folders, with
// chosen paths (/Users, /Applications, /dev/console, /etc/passwd, ...) replaced by the test's own
// files. Nothing the child does to those paths reaches the host.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kestrun_test {

// A temporary folder below /tmp, removed with its content when the object goes away.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kestrun-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating the missing parent folders.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

inline bool Enter(const SandboxSpec& spec, const std::string& root, std::string& error) {
  if (unshare(CLONE_NEWNS) != 0) return Fail(error, "unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(error, "make mounts private");
  }
  if (mount("sandbox", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return Fail(error, "tmpfs");
  DIR* host = opendir("/");
  if (host == nullptr) return Fail(error, "opendir /");
  while (dirent* entry = readdir(host)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || Replaced(spec, "/" + name)) continue;
    const std::string from = "/" + name;
    const std::string to = root + from;
    struct stat info;
    if (lstat(from.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = '\0';
      if (symlink(target, to.c_str()) != 0) return Fail(error, "symlink " + to);
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      mkdir(to.c_str(), 0755);
    } else {
      close(open(to.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail(error, "bind " + from);
    }
  }
  closedir(host);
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

// Runs `body` in the sandbox and returns what it returns: an empty text for success, otherwise a
// description of what went wrong (a sandbox that cannot be set up is reported the same way).
inline std::string RunInSandbox(const SandboxSpec& spec, const std::function<std::string()>& body) {
  TempDir root;
  int channel[2];
  if (root.path().empty() || pipe(channel) != 0) return "cannot prepare the sandbox";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(channel[0]);
    std::string result;
    if (detail::Enter(spec, root.path(), result)) result = body();
    ssize_t ignored = write(channel[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(channel[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (sandboxed child died)";
  return result;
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

// A character-device stand-in for /dev/console owned by `uid`.
inline std::string ConsoleFile(const TempDir& dir, unsigned uid) {
  const std::string path = dir / ("console-" + std::to_string(uid));
  WriteFile(path, "");
  if (chown(path.c_str(), uid, 20) != 0) return "";
  return path;
}

}  // namespace kestrun_test
