// The substitute Quellix library of the simulated Mac: the maker's updater core, as far as Kestrun
// relies on it. It exports the 21 C entry points of src/updater/quellix_api.h and nothing else.
//
// The machine's state: the installed channels are in QuellixState.json (below), each with its
// version and the application bundle it updates. The update feed comes from the service as
// https://quellix.corvane.com/quellix/feed.json (through the machine's Marlo redirection):
//   {"updates": [{"channel", "version", "media": "/quellix/media/x", "file": "x.pkg",
//                 "attributes": {"Hide": "1", ...}, "recommends": ["ChannelID", ...],
//                 "short_version": "6.3.0", "install": {"status": 23, "error": 0}}],
//    "self_update": {"version", "file", "executable", "media"}}
// (macsim adds "sha256", the digest of each entry's media).
// A check offers every update of an installed channel whose version is newer than the installed
// one, and the self-update when its version is newer than this library's own (QLXGetLibVersion).
// Downloads store the media under the console user's Library/Application Support/Corvane/
// CVAMUpdater/1.0/Install/<RefID>/<file> (the self-update's image with <file>.sig, its detached
// signature, beside it when the service has one); media already stored there with the feed's
// digest are kept, not fetched again. The self-update counts as available only once its
// image is there. An install that succeeds records the new version in the state file and in the
// bundle's Info.plist, so the next check finds nothing. Check, download and install run on a
// worker thread and report through QLXGetprogress.
//
// Faults ("quellix" in /private/var/macsim/faults.json):
//   "initialize": {"result": 0, "error": 5}  the QLXInitialize answer (default 1 and 0; 0 and 23
//                 when the administrator preference file says Suppressed "1")
//   "kill_in_initialize": true   QLXInitialize sends SIGKILL to its own process after it has read
//                 the preference file (a run ended while the suppression is lifted)
//   "register_alert": 0          the RegisterAlertUI result
//   "installed_channels": "fail" | "malformed" | "no_id" | "huge"   QLXGetInstalledChannels fails,
//                 answers bad XML, a channel without its ChannelID, or 200,000 further channels
//   "available_updates": "fail" | "malformed" | "no_refid" | "huge"   QLXGetAvailableUpdateStatus
//                 fails, answers bad XML, an update without its RefID, or 200,000 hidden updates
//                 (about 10 MB) before the feed's
//   "progress": {"1" | "2" | "3": "fail"}   QLXGetprogress fails for the check, download or install
//   "busy_starts": N             the first N download or install starts answer 0 with error 12
//                 (odd starts) or 14 (even starts)
//   "check": {"error": N}        every check ends with status 31 and error N
//   "check": {"hang": true}      the check stays running, without progress, until QLXUserAction
//                 cancels it (it then ends with status 31 and error 1)
//   "install": {"<RefID>": {"status": S, "error": E}}   install outcome (over the feed's); 45 and
//                 47 stay until QLXUserAction cancels
//   "terminate": 0               the QLXTerminate result
//   "check_call": {"error": 5}   QLXCheckForUpdates refuses to start (answers 0 with the error)
//   "set_proxy": "fail"          QLXSetProxyInfo answers 0
//   "user_action": {"error": 9}  QLXUserAction answers 0 with the error
//   "keep_self_update": true     the self-update stays on offer whatever this library's version
//   "hold": {"<phase>": {...}}   the worker stops at a phase (see simcommon::HoldAt):
//                 "quellix_initialize" once QLXInitialize has read the preference file,
//                 "quellix_check", "quellix_download" and "quellix_install" as each starts,
//                 "self_update_downloaded" once the self-update's image is stored
// A service that answers 407 (an authenticating proxy) makes the check or download end with error
// 214 until QLXSetProxyInfo has given credentials, which are then sent with every request.
//
// Every call appends one JSON line to /private/var/macsim/calls.log: {"entry", ...arguments,
// "result", "error"}; a proxy password is logged as whether one was given, never as text.

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <plist/plist.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "substitute_support.h"
#include "updater/quellix_api.h"

namespace {

using nlohmann::json;

constexpr char kStatePath[] =
    "/Library/Application Support/Corvane/CVAMUpdater/1.0/QuellixState.json";
constexpr char kPrefsPath[] =
    "/Library/Application Support/Corvane/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat";
constexpr char kFeedUrl[] = "https://quellix.corvane.com/quellix/feed.json";
constexpr char kMediaHost[] = "https://quellix.corvane.com";
constexpr char kSelfUpdateChannel[] = "CorvaneApplicationManager-1.0";
constexpr char kInstallSuffix[] = "/Library/Application Support/Corvane/CVAMUpdater/1.0/Install";

// The library's version; macsim writes the installed version over the text after "=".
volatile char gVersionMarker[64] = "MACSIM_QLX_VERSION=5.0.0.0";

std::string LibVersion() {
  std::string text;
  for (size_t i = 19; i < sizeof gVersionMarker && gVersionMarker[i] != '\0'; ++i) {
    text.push_back(gVersionMarker[i]);
  }
  return text;
}

struct Progress {
  int status = 0;
  int error = 0;
  int percent = 0;
  std::string currentId;
  std::string errorText;
};

struct Update {
  std::string refId;
  json entry;  // the feed's entry
  bool selfUpdate = false;
};

std::mutex gLock;
Progress gProgress[4];
std::thread gWorker;
std::atomic<bool> gCancel{false};
std::string gProxyUser;
std::string gProxyPassword;
QLXAlertCallback gAlert = nullptr;
std::vector<Update> gApplicable;
json gSelfUpdate;  // the offered self-update, null when none
int gStarts = 0;
// Texts handed out, valid until the next call of the same entry point.
std::string gVersionOut, gChannelsOut, gUpdatesOut, gInstalledOut, gProgressId, gProgressText,
    gPrefsOut, gConflictOut, gProxyUserOut, gProxyPasswordOut;

json Faults() { return simcommon::ReadFaults("quellix"); }

void Record(json line) { simcommon::AppendCall(line); }

void JoinWorker() {
  if (gWorker.joinable()) gWorker.join();
}

// Numeric comparison of dotted versions, missing parts as 0.
bool Newer(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  for (int i = 0; i < 6; ++i) {
    long p = 0, q = 0;
    std::string part;
    if (std::getline(x, part, '.')) p = std::strtol(part.c_str(), nullptr, 10);
    if (std::getline(y, part, '.')) q = std::strtol(part.c_str(), nullptr, 10);
    if (p != q) return p > q;
  }
  return false;
}

bool ReadText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

json LoadState() {
  std::string text;
  if (!ReadText(kStatePath, text)) return json{{"channels", json::object()}};
  json state = json::parse(text, nullptr, false);
  if (!state.is_object() || !state.contains("channels")) return json{{"channels", json::object()}};
  return state;
}

bool WriteAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string temporary = path + ".quellix-new";
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// The home folder of the user at the console (root's when nobody is logged in).
std::string ConsoleHome() {
  struct stat info;
  const uid_t uid = stat("/dev/console", &info) == 0 ? info.st_uid : 0;
  const passwd* user = getpwuid(uid);
  return user != nullptr ? user->pw_dir : "/var/root";
}

std::string DownloadPath(const Update& update) {
  return ConsoleHome() + kInstallSuffix + "/" + update.refId + "/" +
         update.entry.value("file", std::string("update.bin"));
}

bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The value of /Preferences/Suppressed: "" when missing, "<invalid>" for a file that is not XML,
// "<none>" when there is no file.
std::string ReadSuppressed() {
  std::string text;
  if (!ReadText(kPrefsPath, text)) return "<none>";
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "prefs.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return "<invalid>";
  std::string value;
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  xmlXPathObjectPtr found =
      context ? xmlXPathEvalExpression(BAD_CAST "string(/Preferences/Suppressed)", context)
              : nullptr;
  if (found != nullptr && found->stringval != nullptr) {
    value = reinterpret_cast<const char*>(found->stringval);
  }
  xmlXPathFreeObject(found);
  xmlXPathFreeContext(context);
  xmlFreeDoc(doc);
  return value;
}

// Downloads a service file of the maker's host; the result's error is 214 for a proxy
// requirement.
bool Fetch(const std::string& url, const std::string& destination, int& error) {
  std::string user, password;
  {
    std::lock_guard<std::mutex> lock(gLock);
    user = gProxyUser;
    password = gProxyPassword;
  }
  const simcommon::DownloadResult result = simcommon::Download(url, destination, user, password);
  Record({{"entry", "download"},
          {"url", url},
          {"final_url", result.finalUrl},
          {"status", result.httpStatus},
          {"proxy_credentials", !user.empty()}});
  error = result.ok ? 0 : (result.httpStatus == 407 ? QLXErrorProxyCredentialsRequired : 99);
  return result.ok;
}

void SetProgress(int op, int status, int error, int percent, const std::string& id) {
  std::lock_guard<std::mutex> lock(gLock);
  Progress& p = gProgress[op];
  p.status = status;
  p.error = error;
  p.percent = percent;
  p.currentId = id;
  p.errorText = error == 0 ? "" : "QLXError" + std::to_string(error);
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

void RunCheck() {
  SetProgress(QLXOperationCheck, QLXStatusCheckRunning, 0, 10, "");
  simcommon::HoldAt("quellix_check");
  QLXAlertCallback alert;
  {
    std::lock_guard<std::mutex> lock(gLock);
    alert = gAlert;
  }
  if (alert != nullptr) {
    int answer = -1;
    const int result = alert("en_US", 2, nullptr, &answer);
    Record({{"entry", "alert"}, {"uiType", 2}, {"answer", answer}, {"result", result}});
  }
  const json faults = Faults();
  int error = 0;
  char folder[] = "/private/var/tmp/quellix-feed-XXXXXX";
  std::string text;
  if (mkdtemp(folder) != nullptr) {
    const std::string path = std::string(folder) + "/feed.json";
    if (Fetch(kFeedUrl, path, error)) ReadText(path, text);
    unlink(path.c_str());
    rmdir(folder);
  } else {
    error = 98;
  }
  json feed = json::parse(text, nullptr, false);
  if (error == 0 && !feed.is_object()) error = 97;
  if (faults.contains("check") && faults["check"].value("hang", false)) {
    while (!gCancel) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetProgress(QLXOperationCheck, 31, 1, 0, "");
    return;
  }
  if (faults.contains("check")) error = faults["check"].value("error", 1);
  Pause();
  if (error != 0) {
    SetProgress(QLXOperationCheck, 31, error, 100, "");
    return;
  }
  const json state = LoadState();
  std::vector<Update> applicable;
  const json updates = feed.value("updates", json::array());
  for (const json& entry : updates) {
    const std::string channel = entry.value("channel", "");
    const std::string version = entry.value("version", "");
    if (!state["channels"].contains(channel)) continue;
    if (!Newer(version, state["channels"][channel].value("version", ""))) continue;
    applicable.push_back({channel + "/" + version, entry, false});
  }
  json self = feed.value("self_update", json());
  const bool keepOffering = Faults().value("keep_self_update", false);
  if (self.is_object() && (keepOffering || Newer(self.value("version", ""), LibVersion()))) {
    applicable.push_back(
        {std::string(kSelfUpdateChannel) + "/" + self.value("version", ""), self, true});
  } else {
    self = json();
  }
  {
    std::lock_guard<std::mutex> lock(gLock);
    gApplicable = applicable;
    gSelfUpdate = self;
  }
  SetProgress(QLXOperationCheck, QLXStatusCheckDone, 0, 100, "");
}

bool FindApplicable(const std::string& refId, Update& out) {
  std::lock_guard<std::mutex> lock(gLock);
  for (const Update& u : gApplicable) {
    if (u.refId == refId) {
      out = u;
      return true;
    }
  }
  return false;
}

void RunDownload(std::string refId) {
  SetProgress(QLXOperationDownload, QLXStatusDownloadRunning, 0, 5, refId);
  simcommon::HoldAt("quellix_download");
  Update update;
  if (!FindApplicable(refId, update)) {
    SetProgress(QLXOperationDownload, 32, 36, 100, refId);
    return;
  }
  const std::string path = DownloadPath(update);
  std::string folder = path.substr(0, path.find_last_of('/'));
  int error = 0;
  Pause();
  SetProgress(QLXOperationDownload, QLXStatusDownloadRunning, 0, 50, refId);
  if (!MakeFolders(folder)) {
    error = 96;
  } else {
    const std::string media = kMediaHost + update.entry.value("media", std::string("/missing"));
    // What an earlier download stored complete (the digest the feed gives) is kept, not fetched
    // again, so that an install after a download run fetches no media.
    const bool kept = simcommon::HoldsDigest(path, update.entry.value("sha256", std::string()));
    if (kept) {
      Record({{"entry", "download"}, {"url", media}, {"kept", true}});
    } else {
      Fetch(media, path, error);
    }
    // The updater's own image comes with its detached signature beside it, when the service has
    // one; without it the image is stored alone. A kept image keeps the signature stored with it.
    struct stat sigInfo;
    if (error == 0 && update.selfUpdate &&
        !(kept && lstat((path + ".sig").c_str(), &sigInfo) == 0 && S_ISREG(sigInfo.st_mode))) {
      int sigError = 0;
      Fetch(kMediaHost + update.entry.value("media", std::string("/missing")) + ".sig",
            path + ".sig", sigError);
      if (sigError != 0) unlink((path + ".sig").c_str());
      simcommon::HoldAt("self_update_downloaded");
    }
  }
  if (gCancel) {
    SetProgress(QLXOperationDownload, 0, 0, 0, refId);
    return;
  }
  SetProgress(QLXOperationDownload, error == 0 ? QLXStatusDownloadDone : 32, error, 100, refId);
}

// Writes the new version into the bundle's Info.plist (XML or binary, kept as XML).
bool UpdateBundle(const std::string& bundle, const std::string& version,
                  const std::string& shortVersion) {
  const std::string path = bundle + "/Contents/Info.plist";
  std::string text;
  if (!ReadText(path, text)) return false;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) plist_free(root);
    return false;
  }
  plist_dict_set_item(root, "CFBundleVersion", plist_new_string(version.c_str()));
  plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string(shortVersion.c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  plist_free(root);
  const bool ok = xml != nullptr && WriteAtomically(path, std::string(xml, length), 0644);
  free(xml);
  return ok;
}

void RunInstall(std::string refId) {
  SetProgress(QLXOperationInstall, QLXStatusInstallRunning, 0, 10, refId);
  simcommon::HoldAt("quellix_install");
  Update update;
  if (!FindApplicable(refId, update) || update.selfUpdate) {
    SetProgress(QLXOperationInstall, 33, 36, 100, refId);
    return;
  }
  Pause();
  SetProgress(QLXOperationInstall, QLXStatusInstallRunning, 0, 60, refId);
  Pause();
  json outcome = update.entry.value("install", json::object());
  const json faults = Faults();
  if (faults.contains("install") && faults["install"].contains(refId)) {
    outcome = faults["install"][refId];
  }
  int status = outcome.value("status", static_cast<int>(QLXStatusInstallDone));
  const int error = outcome.value("error", 0);
  struct stat info;
  if (stat(DownloadPath(update).c_str(), &info) != 0) status = 33;
  const bool success = status == QLXStatusInstallDone ||
                       (status == QLXStatusInstallNeedsReboot && (error == 0 || error == 32));
  if (success) {
    json state = LoadState();
    const std::string channel = update.entry.value("channel", "");
    const std::string version = update.entry.value("version", "");
    state["channels"][channel]["version"] = version;
    const std::string bundle = state["channels"][channel].value("bundle", "");
    if (!bundle.empty()) {
      UpdateBundle(bundle, version, update.entry.value("short_version", version));
    }
    WriteAtomically(kStatePath, state.dump(1) + "\n", 0644);
  }
  SetProgress(QLXOperationInstall, status, status == 33 ? 96 : error, 100, refId);
  // A conflict or a retry request stays until the caller cancels it.
  if (status == QLXStatusInstallConflict || status == QLXStatusInstallRebootTryAgain) {
    while (!gCancel) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetProgress(QLXOperationInstall, 0, 0, 0, refId);
  }
}

// Starts a worker for one operation; false when a busy answer was injected.
int Start(int* outError, const char* const* ids, const char* entry, void (*run)(std::string)) {
  const std::string id = ids != nullptr && ids[0] != nullptr ? ids[0] : "";
  const json faults = Faults();
  int started;
  {
    std::lock_guard<std::mutex> lock(gLock);
    started = ++gStarts;
  }
  int error = 0;
  int result = 1;
  if (started <= faults.value("busy_starts", 0)) {
    error = started % 2 == 1 ? QLXErrorBusy : QLXErrorBusyAgain;
    result = 0;
  } else if (id.empty()) {
    error = 1;
    result = 0;
  } else {
    // A conflict left waiting for a cancel ends here; everything else has ended already.
    gCancel = true;
    JoinWorker();
    gCancel = false;
    const int op = run == RunDownload ? QLXOperationDownload : QLXOperationInstall;
    SetProgress(op, op == QLXOperationDownload ? QLXStatusDownloadRunning : QLXStatusInstallRunning,
                0, 0, id);
    gWorker = std::thread(run, id);
  }
  if (outError != nullptr) *outError = error;
  Record({{"entry", entry}, {"ids", json::array({id})}, {"result", result}, {"error", error}});
  return result;
}

std::string UpdatesXml() {
  std::lock_guard<std::mutex> lock(gLock);
  std::string xml = "<Updates>";
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '"')
        out += "&quot;";
      else
        out += c;
    }
    return out;
  };
  for (const Update& u : gApplicable) {
    xml += "<UpdateRef RefID=\"" + escape(u.refId) + "\"";
    const json attributes = u.entry.value("attributes", json::object());
    for (const auto& attribute : attributes.items()) {
      xml += " " + attribute.key() + "=\"" + escape(attribute.value().get<std::string>()) + "\"";
    }
    xml += ">";
    if (u.selfUpdate) {
      xml += "<InstallFiles><File><Name>" + escape(u.entry.value("file", "")) +
             "</Name><ExecutableName>" + escape(u.entry.value("executable", "")) +
             "</ExecutableName></File></InstallFiles>";
    } else {
      xml += "<RecommendationList>";
      const json recommends = u.entry.value("recommends", json::array());
      for (const json& channel : recommends) {
        xml += "<Recommendation><ChannelID>" + escape(channel.get<std::string>()) +
               "</ChannelID></Recommendation>";
      }
      xml += "</RecommendationList>";
    }
    xml += "</UpdateRef>";
  }
  return xml + "</Updates>";
}

}  // namespace

extern "C" {

int QLXInitialize(int* outError, const char* updaterAppPath, const char* setupPath, int reserved1,
                  int reserved2, const char* reserved3, int reserved4, const char* reserved5) {
  const std::string suppressed = ReadSuppressed();
  simcommon::HoldAt("quellix_initialize");
  const json faults = Faults();
  json line = {{"entry", "QLXInitialize"},
               {"updaterAppPath", updaterAppPath ? updaterAppPath : nullptr},
               {"setupPath", setupPath ? setupPath : nullptr},
               {"arg4", reserved1},
               {"arg5", reserved2},
               {"arg6", reserved3 ? reserved3 : nullptr},
               {"arg7", reserved4},
               {"arg8", reserved5 ? reserved5 : nullptr},
               {"suppressed_read", suppressed},
               {"version", LibVersion()}};
  if (faults.value("kill_in_initialize", false)) {
    line["result"] = "killed";
    Record(line);
    kill(getpid(), SIGKILL);
  }
  int result = 1;
  int error = 0;
  if (suppressed == "1") {
    result = 0;
    error = 23;
  }
  if (faults.contains("initialize")) {
    result = faults["initialize"].value("result", 1);
    error = faults["initialize"].value("error", 0);
  }
  if (outError != nullptr) *outError = error;
  line["result"] = result;
  line["error"] = error;
  Record(line);
  return result;
}

int QLXGetLibVersion(const char** outVersion) {
  std::lock_guard<std::mutex> lock(gLock);
  gVersionOut = LibVersion();
  if (outVersion != nullptr) *outVersion = gVersionOut.c_str();
  return 1;
}

int RegisterAlertUI(QLXAlertCallback callback) {
  const int result = Faults().value("register_alert", 1);
  {
    std::lock_guard<std::mutex> lock(gLock);
    gAlert = callback;
  }
  Record({{"entry", "RegisterAlertUI"}, {"callback", callback != nullptr}, {"result", result}});
  return result;
}

int QLXSetUserPreferences(int* outError, const char* preferencesXml) {
  if (outError != nullptr) *outError = 0;
  Record({{"entry", "QLXSetUserPreferences"}, {"result", 1}});
  return 1;
}

int QLXGetUserPreferences(int* outError, const char** outPreferencesXml) {
  std::lock_guard<std::mutex> lock(gLock);
  gPrefsOut = "<Preferences/>";
  if (outError != nullptr) *outError = 0;
  if (outPreferencesXml != nullptr) *outPreferencesXml = gPrefsOut.c_str();
  return 1;
}

int QLXCheckForUpdates(int* outError) {
  const json refused = Faults().value("check_call", json());
  if (refused.is_object()) {
    const int error = refused.value("error", 5);
    if (outError != nullptr) *outError = error;
    Record({{"entry", "QLXCheckForUpdates"}, {"result", 0}, {"error", error}});
    return 0;
  }
  gCancel = true;
  JoinWorker();
  gCancel = false;
  SetProgress(QLXOperationCheck, QLXStatusCheckRunning, 0, 0, "");
  gWorker = std::thread(RunCheck);
  if (outError != nullptr) *outError = 0;
  Record({{"entry", "QLXCheckForUpdates"}, {"result", 1}, {"error", 0}});
  return 1;
}

int QLXGetProxyInfo(const char** outUserName, const char** outPassword) {
  std::lock_guard<std::mutex> lock(gLock);
  gProxyUserOut = gProxyUser;
  gProxyPasswordOut = gProxyPassword;
  if (outUserName != nullptr) *outUserName = gProxyUserOut.c_str();
  if (outPassword != nullptr) *outPassword = gProxyPasswordOut.c_str();
  return 1;
}

int QLXSetProxyInfo(const char* userName, const char* password, int reserved) {
  if (Faults().value("set_proxy", "") == "fail") {
    Record({{"entry", "QLXSetProxyInfo"},
            {"user", userName != nullptr ? userName : ""},
            {"password_given", password != nullptr && password[0] != '\0'},
            {"arg3", reserved},
            {"result", 0}});
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(gLock);
    gProxyUser = userName != nullptr ? userName : "";
    gProxyPassword = password != nullptr ? password : "";
  }
  Record({{"entry", "QLXSetProxyInfo"},
          {"user", userName != nullptr ? userName : ""},
          {"password_given", password != nullptr && password[0] != '\0'},
          {"arg3", reserved},
          {"result", 1}});
  return 1;
}

int QLXGetprogress(int operation, int* outStatus, int* outError, int* outPercent,
                   const char** outCurrentId, QLXProgressRecord* record) {
  if (operation < 1 || operation > 3) return 0;
  const json faults = Faults();
  if (faults.contains("progress") && faults["progress"].is_object() &&
      faults["progress"].value(std::to_string(operation), "") == "fail") {
    return 0;
  }
  std::lock_guard<std::mutex> lock(gLock);
  const Progress& p = gProgress[operation];
  gProgressId = p.currentId;
  gProgressText = p.errorText;
  if (outStatus != nullptr) *outStatus = p.status;
  if (outError != nullptr) *outError = p.error;
  if (outPercent != nullptr) *outPercent = p.percent;
  if (outCurrentId != nullptr) *outCurrentId = gProgressId.c_str();
  if (record != nullptr) record->errorCodeString = gProgressText.c_str();
  return 1;
}

int QLXUserAction(int* outError, int action) {
  const json refused = Faults().value("user_action", json());
  if (refused.is_object()) {
    const int error = refused.value("error", 9);
    if (outError != nullptr) *outError = error;
    Record({{"entry", "QLXUserAction"}, {"action", action}, {"result", 0}, {"error", error}});
    return 0;
  }
  if (action == QLXActionCancel) gCancel = true;
  if (outError != nullptr) *outError = 0;
  Record({{"entry", "QLXUserAction"}, {"action", action}, {"result", 1}});
  return 1;
}

int QLXSetViewedUpdates(int* outError, const char* const* updateIds) {
  if (outError != nullptr) *outError = 0;
  return 1;
}

int QLXDownloadUpdates(int* outError, const char* const* updateIds, int reserved) {
  return Start(outError, updateIds, "QLXDownloadUpdates", RunDownload);
}

int QLXInstallUpdates(int* outError, const char* const* updateIds, int reserved) {
  return Start(outError, updateIds, "QLXInstallUpdates", RunInstall);
}

int QLXGetAvailableUpdateStatus(int* outError, const char** outUpdatesXml) {
  const std::string mode = Faults().value("available_updates", "");
  std::string xml = UpdatesXml();
  if (mode == "malformed") {
    xml = "<Updates><UpdateRef RefID=";
  } else if (mode == "no_refid") {
    xml = "<Updates><UpdateRef Channel=\"CorvaneSkyloom-6.0\"/></Updates>";
  } else if (mode == "huge") {
    std::string many = "<Updates>";
    for (int i = 0; i < 200000; ++i) {
      many += "<UpdateRef RefID=\"CorvaneHidden-1.0/" + std::to_string(i) + "\" Hide=\"1\"/>";
    }
    const size_t body = xml.find("<Updates>");
    many += body == std::string::npos ? "</Updates>" : xml.substr(body + 9);
    xml = many;
  }
  const int result = mode == "fail" ? 0 : 1;
  std::lock_guard<std::mutex> lock(gLock);
  gUpdatesOut = xml;
  if (outError != nullptr) *outError = result ? 0 : 27;
  if (outUpdatesXml != nullptr) *outUpdatesXml = result ? gUpdatesOut.c_str() : nullptr;
  return result;
}

int QLXGetInstalledUpdates(int* outError, const char** outUpdatesXml) {
  std::lock_guard<std::mutex> lock(gLock);
  gInstalledOut = "<Updates/>";
  if (outError != nullptr) *outError = 0;
  if (outUpdatesXml != nullptr) *outUpdatesXml = gInstalledOut.c_str();
  return 1;
}

int QLXGetInstalledChannels(int* outError, const char** outChannelsXml) {
  const json faults = Faults();
  const std::string mode = faults.value("installed_channels", "");
  std::string xml = "<InstalledChannels>";
  const json state = LoadState();
  for (const auto& channel : state["channels"].items()) {
    xml += "<Channel ChannelID=\"" + channel.key() + "\" Version=\"" +
           channel.value().value("version", "") + "\"/>";
  }
  xml += "</InstalledChannels>";
  if (mode == "malformed") xml = "<InstalledChannels><Channel";
  if (mode == "no_id")
    xml = "<InstalledChannels><Channel Id=\"CorvaneSkyloom-6.0\"/></InstalledChannels>";
  if (mode == "huge") {
    // 200,000 further channels (about 8 MB) before the machine's own.
    std::string many = "<InstalledChannels>";
    for (int i = 0; i < 200000; ++i) {
      many += "<Channel ChannelID=\"CorvaneExtra-" + std::to_string(i) + "\"/>";
    }
    xml = many + xml.substr(std::strlen("<InstalledChannels>"));
  }
  const int result = mode == "fail" ? 0 : 1;
  {
    std::lock_guard<std::mutex> lock(gLock);
    gChannelsOut = xml;
    if (outChannelsXml != nullptr) *outChannelsXml = result ? gChannelsOut.c_str() : nullptr;
  }
  if (outError != nullptr) *outError = result ? 0 : 1;
  Record({{"entry", "QLXGetInstalledChannels"}, {"result", result}});
  return result;
}

int QLXTerminate(void) {
  gCancel = true;
  JoinWorker();
  const int result = Faults().value("terminate", 1);
  {
    std::lock_guard<std::mutex> lock(gLock);
    gAlert = nullptr;
  }
  Record({{"entry", "QLXTerminate"}, {"result", result}});
  return result;
}

int QLXIsSelfUpdateAvailable(int* outAvailable) {
  Update offered;
  bool available = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (const Update& u : gApplicable) {
      if (u.selfUpdate) {
        offered = u;
        available = true;
      }
    }
  }
  struct stat info;
  available = available && stat(DownloadPath(offered).c_str(), &info) == 0;
  if (outAvailable != nullptr) *outAvailable = available ? 1 : 0;
  Record({{"entry", "QLXIsSelfUpdateAvailable"}, {"available", available}, {"result", 1}});
  return 1;
}

int QLXIsOptOutRequired(int* outRequired) {
  if (outRequired != nullptr) *outRequired = 0;
  return 1;
}

int QLXSetOptOption(int option) { return 1; }

// The variant without the last entry point has this one too, hidden by its version script.
int QLXGetUpdateInstallConflictInfo(int* outError, const char** outConflictXml) {
  std::lock_guard<std::mutex> lock(gLock);
  gConflictOut = "<Conflicts/>";
  if (outError != nullptr) *outError = 0;
  if (outConflictXml != nullptr) *outConflictXml = gConflictOut.c_str();
  return 1;
}

}  // extern "C"
