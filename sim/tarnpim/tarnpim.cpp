// The substitute TarnPIM library of the simulated Mac, installed as
// /Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/TarnPIM.dylib.
//
// It exports the six entry points of tarnpim_api.h and nothing else (tarnpim.map). Sessions are
// independent; each runs at most one job at a time on a worker thread of its own, which reports
// through the caller's progress callback and is joined before tarnpimTerminateSession returns.
//
//   download  fetches the product's media from the update service, at
//             https://cdn.corvane.com/tarn/media/<SapCode>_<BuildVersion>_<Platform>.json (the
//             CodexVersion in place of an empty BuildVersion), through the machine's Marlo host
//             redirection, with the request's proxy credentials, into EsdDirectory/media.json
//             (media already there are kept when their SHA-256 is the maker's digest of them,
//             /tarn/digests/<the same name>.sha256);
//             reports progress 0 and 100 (type 1) and then the end (type 2): status 0, 30 when
//             the service asked for proxy credentials (407), 20 for any other failure
//   install   deploys the DriverInfo document with the shared deployment code (tarn_deploy.h)
//             and reports the end (type 2) with the deployment's status
//   cancel    (action 2) stops the session's running job, or the one that has just ended; the end
//             of the cancelled job is reported with type 4
//
// Faults: the "tarnpim" object of /private/var/macsim/faults.json, read at every call:
//
//   "session": 3                the create-session call returns 3 and opens no session
//   "download", "install": one job object each:
//       {"refuse": 7}           the entry point returns 7 and starts nothing
//       {"returns": 130}        the entry point starts the job and returns 130
//       {"await": true}         the entry point returns only after the job has ended and its
//                               end been reported (with "returns": an end that comes before a
//                               failing answer); not with "hang"
//       {"end": 55}             the job reports the end with status 55 (type 2) without doing
//                               its work; 0 or 130 do the work first and report it when it
//                               succeeded
//       {"end": 5, "type": 16}  the end is reported with that progress type
//       {"hang": true}          the job reports progress and never ends until it is cancelled
//   "cancel": {"refuse": 12}    the control call returns 12
//             {"end": 4}        the cancelled job ends with status 4 (default 0)
//             {"silent": true}  the control call is accepted and no end is ever reported
//   "terminate": 9              the terminate call returns 9 (the session is closed all the same)
//
// A conflicting running application is no fault to inject: the scenario starts the product's
// application ("running"), and the install fails with status 7 unless the document asks to skip
// the check.
//
// Every call is appended to /private/var/macsim/calls.log as one JSON line (entry point, its
// arguments with the documents as they came, and the result); so is the end of every job.
// Nothing is written to standard output.
// faults.json's "hold" object stops a job at "tarnpim_download" (before the media are fetched)
// or "tarnpim_deploy" (before they are deployed); see simcommon::HoldAt.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "substitute_support.h"
#include "tarn/tarnpim_api.h"
#include "tarn_deploy.h"

namespace {

using nlohmann::json;

constexpr int kUnknownSession = 9;
constexpr int kBusy = 12;
constexpr int kBadArgument = 2;
constexpr int kDownloadFailed = 20;
constexpr int kProxyRequired = 30;
constexpr char kMediaHost[] = "https://cdn.corvane.com/tarn/media/";
constexpr char kDigestHost[] = "https://cdn.corvane.com/tarn/digests/";

struct Session {
  std::string id;
  TarnPIMLogCallback log = nullptr;
  TarnPIMProgressCallback callback = nullptr;  // of the last job started
  std::thread worker;
  std::mutex lock;
  std::condition_variable wake;
  bool running = false;          // a job runs on the worker
  bool cancelRequested = false;  // the running job is to stop
  bool reportCancelEnd = true;   // a cancel ends with a type 4 report
  int cancelStatus = 0;
};

std::mutex gLock;
std::map<std::string, std::shared_ptr<Session>> gSessions;
std::atomic<unsigned> gNextSession{1};
std::string gLastSessionId;  // handed out by tarnpimCreateSession, valid until its next call

json Faults() { return simcommon::ReadFaults("tarnpim"); }

int IntOr(const json& object, const char* key, int fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool Flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::shared_ptr<Session> Find(const char* id) {
  if (id == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gSessions.find(id);
  return it == gSessions.end() ? nullptr : it->second;
}

void Report(TarnPIMProgressCallback callback, int type, int status, float progress) {
  if (callback == nullptr) return;
  ProgressInfo info;
  memcpy(info.reserved, "TARNPIM", 8);
  info.progressType = type;
  info.status = status;
  info.progress = progress;
  callback(&info);
}

void Log(const Session& session, const char* format, const std::string& value) {
  if (session.log != nullptr)
    session.log(30, "TarnPIM", nullptr, nullptr, "", format, value.c_str());
}

// Used by a job that never ends on its own.
void WaitForCancel(Session& session) {
  std::unique_lock<std::mutex> lock(session.lock);
  session.wake.wait(lock, [&] { return session.cancelRequested; });
}

// Ends the job on the worker: a cancelled job reports type 4, any other its own end.
void EndJob(Session& session, TarnPIMProgressCallback callback, const char* job, int type,
            int status) {
  bool cancelled, report;
  int cancelStatus;
  {
    std::lock_guard<std::mutex> lock(session.lock);
    cancelled = session.cancelRequested;
    report = session.reportCancelEnd;
    cancelStatus = session.cancelStatus;
    session.running = false;
  }
  if (cancelled) {
    type = TARNPIM_PROGRESS_CANCELLED;
    status = cancelStatus;
  }
  simcommon::AppendCall({{"entry", "jobEnd"},
                         {"job", job},
                         {"session", session.id},
                         {"type", type},
                         {"status", status}});
  if (!cancelled || report) Report(callback, type, status, 100.0f);
}

// Whether the media an earlier download stored at `destination` are complete: their SHA-256 is
// the maker's digest of them (fetched beside the media, a few bytes). Kept media are not fetched
// again, so that an install after a download run fetches no media.
bool KeptMedia(const tarndeploy::Product& product, const std::string& version,
               const std::string& destination, const tarndeploy::Job& request) {
  struct stat info;
  if (lstat(destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string url =
      kDigestHost + tarndeploy::MediaName(product.sapCode, version, product.platform) + ".sha256";
  char scratch[] = "/private/var/macsim/tarnpim-digest-XXXXXX";
  const int fd = mkstemp(scratch);
  if (fd < 0) return false;
  close(fd);
  unlink(scratch);  // Download makes the file itself, as a new one
  const simcommon::DownloadResult fetched =
      simcommon::Download(url, scratch, request.proxyUserName, request.proxyPassword);
  std::string digest;
  if (fetched.ok) {
    std::ifstream in(scratch);
    std::getline(in, digest);
  }
  unlink(scratch);
  const bool kept = simcommon::HoldsDigest(destination, digest);
  simcommon::AppendCall({{"library", "tarnpim"},
                         {"entry", "download"},
                         {"url", url},
                         {"kept", kept}});
  return kept;
}

void DownloadJob(std::shared_ptr<Session> session, std::string document, json fault,
                 TarnPIMProgressCallback callback) {
  Report(callback, TARNPIM_PROGRESS_PERCENT, 0, 0.0f);
  if (Flag(fault, "hang")) {
    WaitForCancel(*session);
    EndJob(*session, callback, "download", TARNPIM_PROGRESS_END, 0);
    return;
  }
  const int type = IntOr(fault, "type", TARNPIM_PROGRESS_END);
  const int end = IntOr(fault, "end", 0);
  if (end != 0 && end != 130) {
    EndJob(*session, callback, "download", type, end);
    return;
  }
  tarndeploy::Job request;
  std::string error;
  if (!tarndeploy::ParseDriverInfo(document, request, error)) {
    Log(*session, "Download refused: %s", error);
    EndJob(*session, callback, "download", type, kBadArgument);
    return;
  }
  const tarndeploy::Product& product = request.product;
  const std::string& version =
      product.buildVersion.empty() ? product.codexVersion : product.buildVersion;
  const std::string url =
      kMediaHost + tarndeploy::MediaName(product.sapCode, version, product.platform);
  Log(*session, "Downloading Tarn media from %s", url);
  simcommon::HoldAt("tarnpim_download");
  const std::string destination = product.esdDirectory + "/" + tarndeploy::kMediaFile;
  simcommon::DownloadResult result;
  if (KeptMedia(product, version, destination, request)) {
    result.ok = true;
  } else {
    result = simcommon::Download(url, destination, request.proxyUserName, request.proxyPassword);
  }
  int status = end;
  if (!result.ok) {
    status = result.httpStatus == 407 ? kProxyRequired : kDownloadFailed;
    Log(*session, "Tarn media download failed: %s", result.error);
  } else {
    Report(callback, TARNPIM_PROGRESS_PERCENT, 0, 100.0f);
  }
  EndJob(*session, callback, "download", type, status);
}

void InstallJob(std::shared_ptr<Session> session, std::string document, json fault,
                TarnPIMProgressCallback callback) {
  Report(callback, TARNPIM_PROGRESS_PERCENT, 0, 0.0f);
  if (Flag(fault, "hang")) {
    WaitForCancel(*session);
    EndJob(*session, callback, "install", TARNPIM_PROGRESS_END, 0);
    return;
  }
  const int type = IntOr(fault, "type", TARNPIM_PROGRESS_END);
  const int end = IntOr(fault, "end", 0);
  if (end != 0 && end != 130) {
    EndJob(*session, callback, "install", type, end);
    return;
  }
  tarndeploy::Job job;
  std::string error;
  int status = end;
  if (!tarndeploy::ParseDriverInfo(document, job, error)) {
    status = tarndeploy::kBadDocument;
    Log(*session, "Install refused: %s", error);
  } else {
    simcommon::HoldAt("tarnpim_deploy");
    tarndeploy::Outcome outcome = tarndeploy::Deploy(job);
    if (outcome.status != tarndeploy::kOk) {
      status = outcome.status;
      Log(*session, "Install failed: %s", outcome.subcodeDetails);
    }
    simcommon::AppendCall({{"entry", "deploy"},
                           {"session", session->id},
                           {"status", outcome.status},
                           {"deployed", outcome.deployed},
                           {"details", outcome.subcodeDetails}});
  }
  EndJob(*session, callback, "install", type, status);
}

// Starts a job on the session's worker; the previous worker, finished, is joined first.
int StartJob(const char* entry, const char* sessionId, const char* document,
             TarnPIMProgressCallback callback, const char* faultKey,
             void (*job)(std::shared_ptr<Session>, std::string, json, TarnPIMProgressCallback)) {
  const json fault = Faults().value(faultKey, json::object());
  std::shared_ptr<Session> session = Find(sessionId);
  int status = 0;
  if (session == nullptr) {
    status = kUnknownSession;
  } else if (document == nullptr || callback == nullptr) {
    status = kBadArgument;
  } else if (fault.is_object() && fault.contains("refuse")) {
    status = IntOr(fault, "refuse", 1);
  } else {
    std::lock_guard<std::mutex> lock(session->lock);
    if (session->running) status = kBusy;
  }
  simcommon::AppendCall({{"entry", entry},
                         {"session", sessionId != nullptr ? sessionId : ""},
                         {"document", document != nullptr ? document : ""},
                         {"result", status}});
  if (status != 0) return status;
  if (session->worker.joinable()) session->worker.join();
  {
    std::lock_guard<std::mutex> lock(session->lock);
    session->running = true;
    session->cancelRequested = false;
    session->reportCancelEnd = true;
    session->callback = callback;
  }
  session->worker = std::thread(job, session, std::string(document),
                                fault.is_object() ? fault : json::object(), callback);
  if (Flag(fault, "await") && !Flag(fault, "hang")) session->worker.join();
  return IntOr(fault, "returns", 0);
}

// Stops the session's job (if any) and joins its worker.
void Shutdown(Session& session) {
  {
    std::lock_guard<std::mutex> lock(session.lock);
    session.cancelRequested = true;
    session.reportCancelEnd = false;
  }
  session.wake.notify_all();
  if (session.worker.joinable()) session.worker.join();
}

// Joins whatever is left when the library is unloaded without its sessions being closed.
struct Registry {
  ~Registry() {
    std::map<std::string, std::shared_ptr<Session>> left;
    {
      std::lock_guard<std::mutex> lock(gLock);
      left.swap(gSessions);
    }
    for (auto& s : left) Shutdown(*s.second);
  }
} gRegistry;

}  // namespace

extern "C" {

int tarnpimCreateSession(char** outSessionId, TarnPIMLogCallback logCallback, int clientMode) {
  const json faults = Faults();
  int status = IntOr(faults, "session", 0);
  if (outSessionId == nullptr) status = kBadArgument;
  std::string id;
  if (status == 0) {
    auto session = std::make_shared<Session>();
    session->id = "TPIM-" + std::to_string(gNextSession++);
    session->log = logCallback;
    id = session->id;
    std::lock_guard<std::mutex> lock(gLock);
    gSessions[id] = session;
    gLastSessionId = id;
    *outSessionId = const_cast<char*>(gLastSessionId.c_str());
  }
  simcommon::AppendCall({{"entry", "tarnpimCreateSession"},
                         {"clientMode", clientMode},
                         {"session", id},
                         {"result", status}});
  return status;
}

int tarnpimDownloadProduct(const char* sessionId, const char* driverInfoXml,
                           TarnPIMProgressCallback progressCallback) {
  return StartJob("tarnpimDownloadProduct", sessionId, driverInfoXml, progressCallback, "download",
                  DownloadJob);
}

int tarnpimGetProductInstallStatus(void) {
  simcommon::AppendCall({{"entry", "tarnpimGetProductInstallStatus"}, {"result", 0}});
  return 0;
}

int tarnpimInstallProduct(const char* sessionId, const char* driverInfoXml,
                          TarnPIMProgressCallback progressCallback) {
  return StartJob("tarnpimInstallProduct", sessionId, driverInfoXml, progressCallback, "install",
                  InstallJob);
}

int tarnpimControlProgress(const char* sessionId, int action, const char* controlXml) {
  const json fault = Faults().value("cancel", json::object());
  std::shared_ptr<Session> session = Find(sessionId);
  int status = 0;
  if (session == nullptr) {
    status = kUnknownSession;
  } else if (action != TARNPIM_ACTION_CANCEL || controlXml == nullptr) {
    status = kBadArgument;
  } else if (fault.is_object() && fault.contains("refuse")) {
    status = IntOr(fault, "refuse", 1);
  }
  simcommon::AppendCall({{"entry", "tarnpimControlProgress"},
                         {"session", sessionId != nullptr ? sessionId : ""},
                         {"action", action},
                         {"document", controlXml != nullptr ? controlXml : ""},
                         {"result", status}});
  if (status != 0) return status;
  const bool silent = Flag(fault, "silent");
  const int end = IntOr(fault, "end", 0);
  bool running;
  {
    std::lock_guard<std::mutex> lock(session->lock);
    running = session->running;
    session->cancelRequested = true;
    session->reportCancelEnd = !silent;
    session->cancelStatus = end;
  }
  session->wake.notify_all();
  if (!running && !silent) {
    // The job has already ended: the cancel ends at once, reported from the worker as ever.
    if (session->worker.joinable()) session->worker.join();
    {
      std::lock_guard<std::mutex> lock(session->lock);
      session->running = true;
    }
    session->worker = std::thread([session, end] {
      TarnPIMProgressCallback callback;
      {
        std::lock_guard<std::mutex> lock(session->lock);
        session->running = false;
        callback = session->callback;
      }
      simcommon::AppendCall({{"entry", "jobEnd"},
                             {"job", "cancel"},
                             {"session", session->id},
                             {"type", TARNPIM_PROGRESS_CANCELLED},
                             {"status", end}});
      Report(callback, TARNPIM_PROGRESS_CANCELLED, end, 100.0f);
    });
  }
  return 0;
}

int tarnpimTerminateSession(const char* sessionId) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = sessionId != nullptr ? gSessions.find(sessionId) : gSessions.end();
    if (it != gSessions.end()) {
      session = it->second;
      gSessions.erase(it);
    }
  }
  int status = session == nullptr ? kUnknownSession : IntOr(Faults(), "terminate", 0);
  if (session != nullptr) Shutdown(*session);
  simcommon::AppendCall({{"entry", "tarnpimTerminateSession"},
                         {"session", sessionId != nullptr ? sessionId : ""},
                         {"result", status}});
  return status;
}

}  // extern "C"
