// The substitute TarnSetup of the simulated Mac.
//
//   tarnsetup --pipeName=NAME [--faults=PATH] [--callsLog=PATH]
//
// Opens the other side of the client's pipes (mode 3) with Kestrun's own CommBridge and answers
// the client's messages. How it answers comes from the "tarnsetup" object of the faults file
// (default /private/var/macsim/faults.json; a missing file or key means a plain successful run):
//
//   "session":  {"status": "success", "errorCode": "7", "sessionID": "..."}
//               the create-session answer; a null or absent "errorCode" leaves the element out
//   "unknownMessageFirst": true
//               sends a document with an unknown MsgName before the session answer
//   "answer": "never"
//               answers nothing at all (keeps its pipes open until the client goes)
//   "install":  "succeed"  accepts and deploys the DriverInfo document with the shared deployment
//                          code (sim/tarn_deploy), then reports 50 and 100 percent and the end
//                          (type 2); a failed deployment is reported as a failure (type 8) with
//                          the deployment's status and an errorData document, and then ends
//                          as "fail" does
//               "fail"     accepts, then reports "failure" and waits for the cancel, which it
//                          accepts and follows with the end of the job (type 2)
//               "exit"     exits as soon as the install request arrives
//               "silent"   never answers the install request
//               "terminate-channel"  answers with the packet "Terminate channel"
//   "failure":  {"progressType": 8, "errorCode": "5", "errorData": "<errorData>...</errorData>"}
//   "cancel":   "refuse"   refuses the cancel (errorCode "12") and reports no end of the job
//   "terminate": {"status": "refused", "errorCode": "9"}
//               the close-session answer; a null or absent "errorCode" leaves the element out
// and faults.json's "hold": {"tarnsetup_deploy": {...}} stops a deployment before it reads the
// media (see simcommon::HoldAt). Every message after the session's creation must carry the id the
// session was given; one that does not is answered with a failure (errorCode "17").
//
// Every message received is appended to the calls log (default /private/var/macsim/calls.log,
// mode 0600) as one JSON line: {"entry": MsgName, "message": the document, "result": what was
// answered}; every deployment of media as {"entry": "deploy", "message": the DriverInfo document,
// "status", "deployed", "details"}.
// Exits 0 after "Quit" or when the client closes the connection; 2 on a usage or setup error.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "feyda/utils/string_utils.h"
#include "feyda/utils/xml_parser.h"
#include "substitute_support.h"
#include "tarn/comm_bridge.h"
#include "tarn_deploy.h"

namespace {

using nlohmann::json;

std::mutex gLock;
std::condition_variable gWake;
int gPending = 0;

void OnPacket(void*) {
  std::lock_guard<std::mutex> lock(gLock);
  ++gPending;
  gWake.notify_one();
}

class Substitute {
 public:
  Substitute(json faults, std::string callsLog)
      : faults_(std::move(faults)), callsLog_(std::move(callsLog)) {}

  int run(const std::string& pipeName) {
    int rc = bridge_.initCommBridge(pipeName, 3, true, 60000, OnPacket, nullptr);
    if (rc != 0) {
      fprintf(stderr, "tarnsetup: cannot open the pipes of %s (%d)\n", pipeName.c_str(), rc);
      return 2;
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(gLock);
        gWake.wait(lock, [] { return gPending > 0; });
        --gPending;
      }
      Tarn::Packet packet;
      int taken = bridge_.takePacket(packet);
      if (taken == 1) continue;
      if (taken < 0 || packet.type != Tarn::kPacketTypeMessage) break;  // the client is gone
      if (!handle(packet.text)) break;
    }
    bridge_.closeBridge();
    return 0;
  }

 private:
  std::string setting(const char* key, const char* fallback) const {
    auto it = faults_.find(key);
    return it != faults_.end() && it->is_string() ? it->get<std::string>() : fallback;
  }

  // Handles one message; false ends the program.
  bool handle(const std::string& text) {
    feyda::XMLParser parser;
    std::string name;
    if (!parser.initWithXMLString(text) ||
        !parser.stringValueForXQuery("/TarnSetupMsg/MsgName", name)) {
      logCall("", text, "not a message");
      return true;
    }
    if (setting("answer", "") == "never") {
      logCall(name, text, "no answer");
      return name != "Quit";
    }
    if (name == "tarnpimCreateSession") {
      if (faults_.value("unknownMessageFirst", false)) {
        send("tarnpimSessionAnnouncement", {{"status", "success"}, {"sessionID", "WRONG"}});
        // Lets a client that wrongly takes it for the answer run ahead before the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      json session = faults_.value("session", json::object());
      std::vector<std::pair<std::string, std::string>> data;
      const std::string status = session.value("status", "success");
      data.push_back({"status", status});
      if (status == "success") {
        std::string id;
        feyda::CreateUUIDString(id);
        session_ = session.value("sessionID", id);
        data.push_back({"sessionID", session_});
      }
      if (session.contains("errorCode") && session["errorCode"].is_string())
        data.push_back({"errorCode", session["errorCode"].get<std::string>()});
      send("tarnpimCreateSessionResponse", data);
      logCall(name, text, status);
      return true;
    }
    // Every message after the session's creation must name the session it was given.
    if ((name == "tarnpimInstallProduct" || name == "tarnpimUnInstallProduct" ||
         name == "tarnpimControlProgress" || name == "tarnpimTerminateSession") &&
        !session_.empty()) {
      std::string given;
      parser.stringValueForXQuery("/TarnSetupMsg/MsgData/sessionID", given);
      if (given != session_) {
        send(name + "Response", {{"status", "failure"}, {"errorCode", "17"}});
        logCall(name, text, "wrong session");
        return true;
      }
    }
    if (name == "tarnpimInstallProduct" || name == "tarnpimUnInstallProduct") {
      const std::string install = setting("install", "succeed");
      logCall(name, text, install);
      if (install == "exit") return false;
      if (install == "silent") return true;
      if (install == "terminate-channel") {
        Tarn::Packet packet;
        packet.type = Tarn::kPacketTypeMessage;
        packet.text = "Terminate channel";
        bridge_.writePacket(packet);
        return true;
      }
      send(name + "Response", {{"status", "success"}});
      tarndeploy::Outcome deployed;
      if (install == "succeed" && name == "tarnpimInstallProduct") deployed = deploy(parser);
      if (deployed.status != tarndeploy::kOk) {
        // A failure report carries the errorData document; the end follows the client's cancel.
        send("tarnpimProgressCallback",
             {{"progressType", "8"},
              {"errorCode", std::to_string(deployed.status)},
              {"genericProgressMessage", tarndeploy::ErrorDataXml(deployed)}});
      } else if (install == "fail") {
        json failure = faults_.value("failure", json::object());
        send("tarnpimProgressCallback",
             {{"progressType", std::to_string(failure.value("progressType", 8))},
              {"errorCode", failure.value("errorCode", "5")},
              {"genericProgressMessage", failure.value("errorData", "")}});
      } else {
        progress("1", "50");
        progress("1", "100");
        progress("2", "100");
      }
      return true;
    }
    if (name == "tarnpimControlProgress") {
      if (setting("cancel", "") == "refuse") {
        send("tarnpimControlProgressResponse", {{"status", "refused"}, {"errorCode", "12"}});
        logCall(name, text, "refused");
        return true;
      }
      send("tarnpimControlProgressResponse", {{"status", "success"}});
      progress("2", "100");  // the cancelled job has ended
      logCall(name, text, "success");
      return true;
    }
    if (name == "tarnpimTerminateSession") {
      json terminate = faults_.value("terminate", json::object());
      const std::string status = terminate.value("status", "success");
      std::vector<std::pair<std::string, std::string>> data = {{"status", status}};
      if (terminate.contains("errorCode") && terminate["errorCode"].is_string())
        data.push_back({"errorCode", terminate["errorCode"].get<std::string>()});
      send("tarnpimTerminateSessionResponse", data);
      logCall(name, text, status);
      return true;
    }
    logCall(name, text, name == "Quit" ? "quit" : "unknown");
    return name != "Quit";
  }

  // Deploys the document in the install message's DeployInfo, as the library would.
  tarndeploy::Outcome deploy(feyda::XMLParser& message) {
    tarndeploy::Outcome outcome;
    feyda::XMLNode* driverInfo =
        message.getNodeForXQuery("/TarnSetupMsg/MsgData/DeployInfo/DriverInfo");
    std::string document;
    tarndeploy::Job job;
    std::string error;
    if (driverInfo == nullptr || !message.getNodeXMLStringOfNode(driverInfo, document) ||
        !tarndeploy::ParseDriverInfo(document, job, error)) {
      outcome.status = tarndeploy::kBadDocument;
      outcome.subcodeDetails = "The install message carries no DriverInfo document";
    } else {
      // A test may act here, while the media wait to be read.
      simcommon::HoldAt("tarnsetup_deploy");
      outcome = tarndeploy::Deploy(job);
    }
    // Recorded only when the document had media to deploy.
    if (outcome.status == tarndeploy::kOk && outcome.deployed.empty()) return outcome;
    simcommon::AppendCall({{"entry", "deploy"},
                           {"message", document},
                           {"status", outcome.status},
                           {"deployed", outcome.deployed},
                           {"details", outcome.subcodeDetails}},
                          callsLog_);
    return outcome;
  }

  void progress(const char* type, const char* percent) {
    send("tarnpimProgressCallback",
         {{"progressType", type}, {"errorCode", "0"}, {"overallProgressPercentage", percent}});
  }

  void send(const std::string& msgName,
            const std::vector<std::pair<std::string, std::string>>& data) {
    feyda::XMLParser message;
    feyda::XMLNode* root = nullptr;
    feyda::XMLNode* msgData = nullptr;
    std::string text;
    if (!message.initWithXMLString("<TarnSetupMsg/>") || !message.getRootNode(root) ||
        !message.addChildToNode("MsgName", msgName, root) ||
        !message.addChildToNode("MsgData", "", root, msgData))
      return;
    for (const auto& item : data) message.addChildToNode(item.first, item.second, msgData);
    if (!message.getXMLString(text)) return;
    Tarn::Packet packet;
    packet.type = Tarn::kPacketTypeMessage;
    packet.text = text;
    bridge_.writePacket(packet);
  }

  void logCall(const std::string& entry, const std::string& message, const std::string& result) {
    simcommon::AppendCall({{"entry", entry}, {"message", message}, {"result", result}}, callsLog_);
  }

  json faults_;
  std::string callsLog_;
  std::string session_;  // the id this run's session was given, once created
  Tarn::CommBridge bridge_;
};

bool TakeOption(const std::string& arg, const char* prefix, std::string& out) {
  const size_t n = strlen(prefix);
  if (arg.compare(0, n, prefix) != 0) return false;
  out = arg.substr(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeName;
  std::string faultsPath = "/private/var/macsim/faults.json";
  std::string callsLog = "/private/var/macsim/calls.log";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!TakeOption(arg, "--pipeName=", pipeName) && !TakeOption(arg, "--faults=", faultsPath) &&
        !TakeOption(arg, "--callsLog=", callsLog)) {
      fprintf(stderr, "tarnsetup: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (pipeName.empty()) {
    fprintf(stderr, "usage: tarnsetup --pipeName=NAME [--faults=PATH] [--callsLog=PATH]\n");
    return 2;
  }
  json faults = json::object();
  std::ifstream in(faultsPath);
  if (in) {
    json all = json::parse(in, nullptr, false);
    if (all.is_discarded()) {
      fprintf(stderr, "tarnsetup: %s is not JSON\n", faultsPath.c_str());
      return 2;
    }
    if (all.is_object() && all.contains("tarnsetup") && all["tarnsetup"].is_object())
      faults = all["tarnsetup"];
  }
  try {
    Substitute substitute(std::move(faults), callsLog);
    return substitute.run(pipeName);
  } catch (const json::exception& e) {
    // A faults value of the wrong kind (for example a number where a text is expected).
    fprintf(stderr, "tarnsetup: faults file %s: %s\n", faultsPath.c_str(), e.what());
    return 2;
  }
}
