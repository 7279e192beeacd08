// The simulated Mac's PellumUpdateHelper library: the two entry points of harbo/harbo_helper_api.h
// over the machine's registered products, the Harbo feed of the update service and the
// substitute Harbo agent.
//
// "list" for a bundle identifier B: reads B's registered product (Registered Products/B.plist,
// "ProductRoot") and that bundle's CFBundleVersion, fetches the Harbo feed
// (https://harbo.corvane.com/harbo/vx/feed.json through the machine's Marlo redirection, with the
// proxy credentials it was given), and when the feed's "version" for B is newer writes it to
// /private/tmp/B.upd.version.txt and answers 110. A registered product that is up to date gives
// 0; an identifier that is not registered, or that the feed does not list, gives 111. A feed that
// cannot be fetched gives 105, one that is not valid JSON 104.
// "install" for B: starts the Harbo agent ("Pellum Updater" bundle) detached, in a session of its
// own with no inherited descriptors, with B, the product root and the feed's version, and answers
// 0 (or the "install_answer" setting below).
//
// Feed: {"<bundle id>": {"version": "23.008.20480"}, ...}.
//
// Faults (faults.json, key "pellum_helper"):
//   "list":    {"<bundle id>" or "*": code}  answer that code to "list" without doing anything
//   "install": {"<bundle id>" or "*": code}  refuse the install with that code (no agent starts)
//   "install_answer": 110                    the code of an accepted install (default 0)
//   "version_delay_ms": ms                   wait that long before writing the version file
//
// Every call appends one line to calls.log: {"entry", "bundle_id", "action", "proxy_user",
// "proxy_password" (newer entry point only), "result", "detail", "session" (the caller's session
// id)}.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harbo/harbo_helper_api.h"
#include "platform/bundle_info.h"
#include "platform/property_list.h"
#include "substitute_support.h"

namespace {

constexpr char kFeedUrl[] = "https://harbo.corvane.com/harbo/vx/feed.json";
constexpr char kRegisteredProducts[] =
    "/Library/Application Support/Corvane/HarboVX/Registered Products/";
constexpr char kAgent[] =
    "/Library/Application Support/Corvane/HarboVX/Application/Pellum Updater.app/Contents/MacOS/"
    "Pellum Updater";

// A dotted version's numbers compared position by position; -1, 0 or 1.
int CompareDotted(const std::string& a, const std::string& b) {
  std::istringstream left(a), right(b);
  for (;;) {
    std::string x, y;
    const bool hasX = static_cast<bool>(std::getline(left, x, '.'));
    const bool hasY = static_cast<bool>(std::getline(right, y, '.'));
    if (!hasX && !hasY) return 0;
    const long vx = hasX ? std::strtol(x.c_str(), nullptr, 10) : 0;
    const long vy = hasY ? std::strtol(y.c_str(), nullptr, 10) : 0;
    if (vx != vy) return vx < vy ? -1 : 1;
  }
}

bool RegisteredRoot(const std::string& bundleId, std::string& root) {
  platform::PropertyValue list;
  if (!platform::ReadPropertyListFile(kRegisteredProducts + bundleId + ".plist", list)) {
    return false;
  }
  const std::string* value = list.FindString("ProductRoot");
  if (value == nullptr) return false;
  root = *value;
  return true;
}

// The fault code for `bundleId` in faults[section], 0 when none.
int FaultCode(const nlohmann::json& faults, const char* section, const std::string& bundleId) {
  const auto it = faults.find(section);
  if (it == faults.end() || !it->is_object()) return 0;
  for (const std::string& key : {bundleId, std::string("*")}) {
    const auto code = it->find(key);
    if (code != it->end() && code->is_number_integer()) return code->get<int>();
  }
  return 0;
}

// Fetches the feed with the caller's credentials. 0 with `feed` set, or the failure code.
int FetchFeed(const std::string& user, const std::string& password, nlohmann::json& feed,
              std::string& detail) {
  char path[] = "/private/var/macsim/pellum_helper_feed.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    detail = "cannot make a download file";
    return 105;
  }
  close(fd);
  unlink(path);
  const simcommon::DownloadResult got = simcommon::Download(kFeedUrl, path, user, password);
  if (!got.ok) {
    detail = "feed: " + got.error + " (HTTP " + std::to_string(got.httpStatus) + ")";
    return 105;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  feed = nlohmann::json::parse(text.str(), nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) {
    detail = "feed is not a JSON object";
    return 104;
  }
  return 0;
}

// Writes the version file the way the agent does: created or truncated in place, never through
// a link.
bool WriteVersionFile(const std::string& bundleId, const std::string& version) {
  const std::string path = "/private/tmp/" + bundleId + ".upd.version.txt";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
  return close(fd) == 0 && ok;
}

int List(const std::string& bundleId, const std::string& user, const std::string& password,
         const nlohmann::json& faults, std::string& available, std::string& detail) {
  std::string root;
  if (!RegisteredRoot(bundleId, root)) {
    detail = "not registered";
    return 111;
  }
  platform::BundleInfo bundle;
  if (!platform::ReadBundleInfo(root, bundle)) {
    detail = "no bundle at " + root;
    return 103;
  }
  nlohmann::json feed;
  if (const int code = FetchFeed(user, password, feed, detail)) return code;
  const auto entry = feed.find(bundleId);
  if (entry == feed.end() || !entry->is_object() || !entry->contains("version") ||
      !(*entry)["version"].is_string()) {
    detail = "not in the feed";
    return 111;
  }
  available = (*entry)["version"].get<std::string>();
  detail = "installed " + bundle.version + ", feed " + available;
  if (CompareDotted(available, bundle.version) <= 0) return 0;
  if (faults.contains("version_delay_ms") && faults["version_delay_ms"].is_number_integer()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(faults["version_delay_ms"].get<int>()));
  }
  if (!WriteVersionFile(bundleId, available)) {
    detail += ", version file not written: " + std::string(std::strerror(errno));
  }
  return 110;
}

// Starts the agent so that it outlives this process and holds nothing of it: a grandchild in a
// session of its own, its standard descriptors on /dev/null and every other one closed.
bool StartAgent(const std::vector<std::string>& args, std::string& detail) {
  if (access(kAgent, X_OK) != 0) {
    detail = "no agent at " + std::string(kAgent);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    detail = "fork failed";
    return false;
  }
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(kAgent, argv.data(), envp);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

int Install(const std::string& bundleId, const nlohmann::json& faults, std::string& detail) {
  if (const int code = FaultCode(faults, "install", bundleId)) {
    detail = "install refused by fault";
    return code;
  }
  std::string root;
  if (!RegisteredRoot(bundleId, root)) {
    detail = "not registered";
    return 111;
  }
  // The agent is told the version of the last check (the feed may not be reachable without the
  // credentials, which the older interface does not carry).
  std::string version;
  {
    std::ifstream in("/private/var/macsim/pellum_helper_" + bundleId + ".version");
    std::getline(in, version);
  }
  if (version.empty()) {
    detail = "no update was found for it";
    return 101;
  }
  if (!StartAgent({kAgent, bundleId, root, version}, detail)) return 102;
  detail = "agent started for " + version;
  const auto answer = faults.find("install_answer");
  return answer != faults.end() && answer->is_number_integer() ? answer->get<int>() : 0;
}

int Handle(const char* entry, const char* bundleIdText, const char* actionText, const char* user,
           const char* password) {
  const std::string bundleId = bundleIdText != nullptr ? bundleIdText : "";
  const std::string action = actionText != nullptr ? actionText : "";
  const nlohmann::json faults = simcommon::ReadFaults("pellum_helper");
  std::string detail;
  int code = 0;
  if (bundleId.empty() || bundleId.find('/') != std::string::npos) {
    code = 103;
    detail = "bad bundle identifier";
  } else if (action == "list") {
    code = FaultCode(faults, "list", bundleId);
    if (code != 0) {
      detail = "list fault";
    } else {
      std::string available;
      code = List(bundleId, user != nullptr ? user : "", password != nullptr ? password : "",
                  faults, available, detail);
      // Remembered for "install", as the agent keeps what its last check found.
      if (code == 110) {
        std::ofstream("/private/var/macsim/pellum_helper_" + bundleId + ".version") << available;
      }
    }
  } else if (action == "install") {
    code = Install(bundleId, faults, detail);
  } else {
    code = 103;
    detail = "unknown action";
  }
  nlohmann::json line = {{"entry", entry},   {"bundle_id", bundleId},
                         {"action", action}, {"result", code},
                         {"detail", detail}, {"session", static_cast<long>(getsid(0))}};
  if (user != nullptr) line["proxy_user"] = user;
  if (password != nullptr) line["proxy_password"] = password;
  simcommon::AppendCall(line);
  return code;
}

}  // namespace

extern "C" {

// The older build has this one too, hidden by its version script.
int CFUViaKSRWithProxySupport(const char* bundleId, const char* action, const char* proxyUserName,
                              const char* proxyPassword) {
  return Handle("CFUViaKSRWithProxySupport", bundleId, action,
                proxyUserName != nullptr ? proxyUserName : "",
                proxyPassword != nullptr ? proxyPassword : "");
}

int CheckUpdatesForProductViaKSR(const char* bundleId, const char* action) {
  return Handle("CheckUpdatesForProductViaKSR", bundleId, action, nullptr, nullptr);
}

}  // extern "C"
