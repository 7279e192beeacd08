#include "tarn/ipc_interface.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feyda/utils/xml_parser.h"

namespace {

using nlohmann::json;
using namespace Tarn;

const std::string kSubstitute = KESTRUN_BUILD_DIR "/sim/tarnsetup/tarnsetup";
const std::string kDriverInfo =
    "<DriverInfo><ProductInfo><SAPCode>KSTN</SAPCode><CodexVersion>5.0</CodexVersion>"
    "<Name>A &amp; B</Name></ProductInfo></DriverInfo>";

// Keeps the client's diagnostics: its debug lines (the messages it sends, among others) as they
// stand, its error and fatal lines after "ERROR " and "FATAL ".
class CapturingLogger : public feyda::Logger {
 public:
  CapturingLogger() : feyda::Logger("IPCInterfaceTest") {}
  void DebugModule(const char* module, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    keep("", format, args);
    va_end(args);
  }
  void ErrorModule(const char* module, const char* code, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    keep("ERROR ", format, args);
    va_end(args);
  }
  void FatalModule(const char* module, const char* code, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    keep("FATAL ", format, args);
    va_end(args);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
  }
  // The names of the messages the client tried to send, in order.
  std::vector<std::string> sentNames() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> names;
    const std::string prefix = "Sending IPC message [";
    for (const std::string& line : lines_) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      feyda::XMLParser parser;
      std::string name;
      if (parser.initWithXMLString(line.substr(prefix.size(), line.size() - prefix.size() - 1)))
        parser.stringValueForXQuery("/TarnSetupMsg/MsgName", name);
      names.push_back(name);
    }
    return names;
  }

 private:
  void keep(const char* prefix, const char* format, va_list args) {
    char text[65536];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(std::string(prefix) + text);
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

// One received message as the substitute logged it.
struct Call {
  std::string entry;
  std::string message;
  // String value of `query` in the message, or "<none>" when it selects nothing.
  std::string value(const std::string& query) const {
    feyda::XMLParser parser;
    std::string out = "<none>";
    if (parser.initWithXMLString(message)) parser.stringValueForXQuery(query, out);
    return out;
  }
};

// A TarnSetup to launch: a small start script in a temporary folder that runs the substitute
// with this test's faults file and calls log, passing on the client's arguments.
class IPCInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kestrun-ipc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    folder_ = folder;
    setupPath_ = folder_ + "/Setup";
    std::ofstream script(setupPath_);
    script << "#!/bin/sh\nexec '" << kSubstitute << "' '--faults=" << folder_
           << "/faults.json' '--callsLog=" << folder_ << "/calls.log' \"$@\"\n";
    script.close();
    ASSERT_EQ(0, chmod(setupPath_.c_str(), 0755));
  }

  void TearDown() override {
    // Reap the substitutes the client started (it leaves them to themselves).
    for (int i = 0; i < 1000; ++i) {
      int status;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == ECHILD) break;
      if (pid == 0) usleep(10000);
    }
    for (const char* name : {"/Setup", "/faults.json", "/calls.log"})
      unlink((folder_ + name).c_str());
    rmdir(folder_.c_str());
  }

  void writeFaults(const json& tarnsetup) {
    std::ofstream(folder_ + "/faults.json") << json{{"tarnsetup", tarnsetup}}.dump();
  }

  std::vector<Call> calls() {
    std::vector<Call> out;
    std::ifstream in(folder_ + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line);
      out.push_back({j["entry"].get<std::string>(), j["message"].get<std::string>()});
    }
    return out;
  }

  static std::vector<std::string> entries(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const Call& c : calls) names.push_back(c.entry);
    return names;
  }

  // The substitute logs a call before it answers and may still be finishing; the client has
  // disconnected by now, so it ends within a moment.
  void waitForSubstitute() {
    int status;
    while (waitpid(-1, &status, 0) > 0) {
    }
  }

  std::string folder_;
  std::string setupPath_;
};

using Names = std::vector<std::string>;
const char* const kSession = "tarnpimCreateSession";
const char* const kInstall = "tarnpimInstallProduct";
const char* const kUninstall = "tarnpimUnInstallProduct";
const char* const kCancel = "tarnpimControlProgress";
const char* const kTerminate = "tarnpimTerminateSession";
const char* const kQuit = "Quit";

TEST_F(IPCInterfaceTest, ConversationsEndWithTheResultTheirAnswersGive) {
  struct Case {
    const char* what;
    json faults;
    int result;
    Names received;                // what the substitute got, in order
    Names sent;                    // what the client tried to send, in order
    int mode = 0;                  // 0 installs, 1 uninstalls
    const char* logged = nullptr;  // an error line the client must have written
  };
  const json failure5 = {{"progressType", 8}, {"errorCode", "5"}, {"errorData", "<errorData/>"}};
  const json failure130 = {{"progressType", 16}, {"errorCode", "130"}};
  const Case cases[] = {
      {"success",
       {{"session", {{"sessionID", "S-1"}}}},
       0,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit}},
      // Only the exact word "success" is success; the error code becomes the result and the
      // conversation ends without closing a session it never had.
      {"capitalised success",
       {{"session", {{"status", "Success"}, {"errorCode", "7"}}}},
       7,
       {kSession},
       {kSession}},
      // A refusal without a code leaves the result 0: the install follows, with no session id.
      {"refused without code",
       {{"session", {{"status", "refused"}}}},
       0,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit}},
      // 130 is an accepted failure: it ends the install at once, nothing is cancelled.
      {"failure 130",
       {{"session", {{"sessionID", "S-1"}}}, {"install", "fail"}, {"failure", failure130}},
       130,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit}},
      // Another failure asks for a cancel; the end reported after it keeps the failure's code.
      {"failure 5",
       {{"session", {{"sessionID", "S-1"}}}, {"install", "fail"}, {"failure", failure5}},
       5,
       {kSession, kInstall, kCancel, kTerminate, kQuit},
       {kSession, kInstall, kCancel, kTerminate, kQuit}},
      // The peer dies after the install request: 175, and the close and quit are still tried.
      {"peer exits",
       {{"install", "exit"}},
       175,
       {kSession, kInstall},
       {kSession, kInstall, kTerminate, kQuit}},
      // "Terminate channel" is a closed pipe; the bridge itself is still open, so the close and
      // the quit arrive.
      {"terminate channel",
       {{"install", "terminate-channel"}},
       175,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit}},
      // Mode 1 asks for the uninstall under its own name; the answer and the end are alike.
      {"uninstall",
       {{"session", {{"sessionID", "S-1"}}}},
       0,
       {kSession, kUninstall, kTerminate, kQuit},
       {kSession, kUninstall, kTerminate, kQuit},
       1},
      // A refused cancel ends the wait for the job (no end will come); the failure's code stays.
      {"cancel refused",
       {{"session", {{"sessionID", "S-1"}}},
        {"install", "fail"},
        {"failure", failure5},
        {"cancel", "refuse"}},
       5,
       {kSession, kInstall, kCancel, kTerminate, kQuit},
       {kSession, kInstall, kCancel, kTerminate, kQuit},
       0,
       "ERROR Failed to impose the last control action with error code [12]"},
      // A refused close is only logged: the result stays that of the install.
      {"close refused",
       {{"session", {{"sessionID", "S-1"}}},
        {"terminate", {{"status", "refused"}, {"errorCode", "9"}}}},
       0,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit},
       0,
       "ERROR Failed to terminate session with error code [9]"},
      // A document with an unknown name, sent before the session answer, wakes nobody: the
      // install carries the session id of the real answer.
      {"unknown name",
       {{"session", {{"sessionID", "S-1"}}}, {"unknownMessageFirst", true}},
       0,
       {kSession, kInstall, kTerminate, kQuit},
       {kSession, kInstall, kTerminate, kQuit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFaults(c.faults);
    unlink((folder_ + "/calls.log").c_str());
    CapturingLogger logger;
    IPCInterface client(setupPath_, 30000, &logger);
    EXPECT_EQ(c.result, client.runInstall(kDriverInfo, c.mode));
    waitForSubstitute();
    const std::vector<Call> got = calls();
    EXPECT_EQ(c.received, entries(got));
    EXPECT_EQ(c.sent, logger.sentNames());
    if (c.logged != nullptr) {
      const std::vector<std::string> lines = logger.lines();
      EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.logged)) << c.logged;
    }
    // The pipe files are gone with the connection.
    EXPECT_NE(0, access(("/tmp/" + client.pipeName() + "_IN").c_str(), F_OK));
    EXPECT_NE(0, access(("/tmp/" + client.pipeName() + "_OUT").c_str(), F_OK));

    const std::string session =
        c.faults.contains("session") && c.faults["session"].contains("sessionID")
            ? "S-1"
            : client.sessionId();
    for (const Call& call : got) {
      SCOPED_TRACE(call.entry);
      if (call.entry == kSession) {
        EXPECT_EQ("3", call.value("/TarnSetupMsg/MsgData/ClientMode"));
      } else if (call.entry == kInstall || call.entry == kUninstall) {
        EXPECT_EQ(session, call.value("/TarnSetupMsg/MsgData/sessionID"));
        EXPECT_EQ("A & B",
                  call.value("/TarnSetupMsg/MsgData/DeployInfo/DriverInfo/ProductInfo/Name"));
        EXPECT_EQ("KSTN",
                  call.value("/TarnSetupMsg/MsgData/DeployInfo/DriverInfo/ProductInfo/SAPCode"));
      } else if (call.entry == kCancel) {
        EXPECT_EQ(session, call.value("/TarnSetupMsg/MsgData/sessionID"));
        EXPECT_EQ("TARNPIM_DO_CANCEL", call.value("/TarnSetupMsg/MsgData/progressAction"));
      } else if (call.entry == kTerminate) {
        EXPECT_EQ(session, call.value("/TarnSetupMsg/MsgData/sessionID"));
      } else if (call.entry == kQuit) {
        EXPECT_EQ("<none>", call.value("/TarnSetupMsg/MsgData"));
      }
    }
  }
}

TEST_F(IPCInterfaceTest, MessagesHaveTheirFixedShape) {
  // MsgName first, then MsgData with its leading text where the message has one.
  struct Case {
    std::function<bool(std::string&)> build;
    const char* expected;
  };
  const Case cases[] = {
      {BuildSessionMessage,
       "<TarnSetupMsg><MsgName>tarnpimCreateSession</MsgName><MsgData>MsgData<ClientMode>3"
       "</ClientMode></MsgData></TarnSetupMsg>"},
      {[](std::string& out) { return BuildTerminateMessage("a<b", out); },
       "<TarnSetupMsg><MsgName>tarnpimTerminateSession</MsgName><MsgData>MsgData<sessionID>a&lt;b"
       "</sessionID></MsgData></TarnSetupMsg>"},
      {BuildQuitMessage, "<TarnSetupMsg><MsgName>Quit</MsgName></TarnSetupMsg>"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(c.build(text));
    feyda::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(text)) << text;
    feyda::XMLNode* root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    std::string compact;
    ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, compact));
    EXPECT_EQ(c.expected, compact);
  }
  std::string text;
  EXPECT_FALSE(BuildInstallMessage("tarnpimInstallProduct", "S", "not xml", text));
}

TEST_F(IPCInterfaceTest, FailureReportKeepsItsErrorData) {
  writeFaults({{"install", "fail"},
               {"failure",
                {{"progressType", 16},
                 {"errorCode", "130"},
                 {"errorData", "<errorData><errorCode>130</errorCode></errorData>"}}}});
  CapturingLogger logger;
  IPCInterface client(setupPath_, 30000, &logger);
  EXPECT_EQ(130, client.runInstall(kDriverInfo, 0));
  EXPECT_EQ("<errorData><errorCode>130</errorCode></errorData>", client.genericProgressMessage());
}

TEST_F(IPCInterfaceTest, InstallThatCannotBeAskedForClosesTheOpenSession) {
  struct Case {
    int mode;
    std::string driverInfo;
  };
  const Case cases[] = {
      {7, kDriverInfo},     // neither install nor uninstall
      {0, "<DriverInfo>"},  // a deployment document that is not XML is not sent
  };
  writeFaults(json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    unlink((folder_ + "/calls.log").c_str());
    CapturingLogger logger;
    IPCInterface client(setupPath_, 30000, &logger);
    EXPECT_EQ(101, client.runInstall(c.driverInfo, c.mode));
    waitForSubstitute();
    EXPECT_EQ((Names{kSession, kTerminate, kQuit}), entries(calls()));
  }
}

TEST_F(IPCInterfaceTest, SilentPeerEndsAfterTheAnswerBound) {
  writeFaults({{"answer", "never"}});
  CapturingLogger logger;
  IPCInterface client(setupPath_, 1500, &logger);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(101, client.runInstall(kDriverInfo, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  waitForSubstitute();
  // A session that never opened is not closed.
  EXPECT_EQ((Names{kSession}), entries(calls()));
}

TEST_F(IPCInterfaceTest, SetupThatCannotStartGives101) {
  CapturingLogger logger;
  IPCInterface client(folder_ + "/missing", 1000, &logger);
  EXPECT_EQ(101, client.runInstall(kDriverInfo, 0));
  EXPECT_EQ(
      (Names{"FATAL Unable to launch TarnSetup from path " + folder_ + "/missing with code 2"}),
      logger.lines());
}

}  // namespace

// The client against a TarnSetup peer written in Python without the bridge code: the peer
// decodes each packet's 12-byte header and payload by hand and checks every message the client
// sends against the message table, so a framing or shape mistake that both ends of the C++
// bridge share cannot pass. The plan says what the peer answers to each message.
class IndependentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kestrun-ipc-peer-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    folder_ = folder;
    setupPath_ = folder_ + "/Setup";
    std::ofstream script(setupPath_);
    script << "#!/bin/sh\nexec /usr/bin/python3 '" << kPeer << "' '--script=" << folder_
           << "/plan.json' '--record=" << folder_ << "/record.jsonl' \"$@\"\n";
    script.close();
    ASSERT_EQ(0, chmod(setupPath_.c_str(), 0755));
  }

  void TearDown() override {
    int status;
    while (waitpid(-1, &status, 0) > 0) {
    }
    for (const char* name : {"/Setup", "/plan.json", "/record.jsonl"})
      unlink((folder_ + name).c_str());
    rmdir(folder_.c_str());
  }

  // One received packet as the peer recorded it.
  struct Received {
    std::string name;
    std::vector<std::string> problems;
  };

  // Runs one conversation against the plan; fills what the peer received and how it ended.
  int converse(const json& answers, int mode, std::vector<Received>& received, std::string& end) {
    unlink((folder_ + "/record.jsonl").c_str());
    std::ofstream(folder_ + "/plan.json")
        << json{{"sessionID", "S-1"}, {"driverInfo", kDriverInfo}, {"answers", answers}}.dump();
    CapturingLogger logger;
    IPCInterface client(setupPath_, 30000, &logger);
    const int result = client.runInstall(kDriverInfo, mode);
    int status;
    while (waitpid(-1, &status, 0) > 0) {
    }
    std::ifstream in(folder_ + "/record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const json entry = json::parse(line);
      if (entry.contains("end")) {
        end = entry["end"].get<std::string>();
        continue;
      }
      Received r;
      r.name = entry["name"].is_string() ? entry["name"].get<std::string>() : "<none>";
      r.problems = entry["problems"].get<std::vector<std::string>>();
      received.push_back(r);
    }
    return result;
  }

  static json Send(const std::string& msgName, const std::string& data) {
    return {{"send", "<TarnSetupMsg><MsgName>" + msgName + "</MsgName><MsgData>" + data +
                         "</MsgData></TarnSetupMsg>"}};
  }
  static json Progress(int type, const std::string& more) {
    return Send("tarnpimProgressCallback",
                "<progressType>" + std::to_string(type) + "</progressType>" + more);
  }

  const std::string kPeer = KESTRUN_SOURCE_DIR "/tests/unit/tarn/fixtures/tarnsetup_peer.py";
  std::string folder_;
  std::string setupPath_;
};

TEST_F(IndependentPeerTest, ResultsOfTheConversationAndTheBytesSent) {
  const json sessionOk = json::array(
      {Send("tarnpimCreateSessionResponse", "<status>success</status><sessionID>S-1</sessionID>")});
  const json installOk = Send("tarnpimInstallProductResponse", "<status>success</status>");
  const json ended = Progress(2, "");
  const json closeOk = Send("tarnpimTerminateSessionResponse", "<status>success</status>");
  const json cancelOk = Send("tarnpimControlProgressResponse", "<status>success</status>");
  struct Case {
    const char* what;
    json answers;
    int result;
    Names received;
    const char* end;
    int mode = 0;
  };
  const Case cases[] = {
      {"success",
       {{kSession, sessionOk},
        {kInstall,
         {installOk,
          Progress(1,
                   "<overallProgressPercentage>50"
                   "</overallProgressPercentage>"),
          ended}},
        {kTerminate, {closeOk}}},
       0,
       {kSession, kInstall, kTerminate, kQuit},
       "quit"},
      {"uninstall",
       {{kSession, sessionOk},
        {kUninstall, {Send("tarnpimUnInstallProductResponse", "<status>success</status>"), ended}},
        {kTerminate, {closeOk}}},
       0,
       {kSession, kUninstall, kTerminate, kQuit},
       "quit",
       1},
      // A refused install answer without an error code is a failure of its own: 175, not 0.
      {"install refused without a code",
       {{kSession, sessionOk},
        {kInstall, {Send("tarnpimInstallProductResponse", "<status>refused</status>")}},
        {kTerminate, {closeOk}}},
       175,
       {kSession, kInstall, kTerminate, kQuit},
       "quit"},
      // A failure report that comes before the install answer is not undone by the acceptance
      // that follows it: the first failure is the result.
      {"failure before the acceptance",
       {{kSession, sessionOk},
        {kInstall,
         {Progress(8,
                   "<errorCode>5</errorCode><genericProgressMessage>&lt;errorData/&gt;"
                   "</genericProgressMessage>"),
          installOk}},
        {kCancel, {cancelOk, ended}},
        {kTerminate, {closeOk}}},
       5,
       {kSession, kInstall, kCancel, kTerminate, kQuit},
       "quit"},
      // A failure report without a code is no success either.
      {"failure report without a code",
       {{kSession, sessionOk},
        {kInstall, {installOk, Progress(16, "")}},
        {kCancel, {cancelOk, ended}},
        {kTerminate, {closeOk}}},
       175,
       {kSession, kInstall, kCancel, kTerminate, kQuit},
       "quit"},
      // TarnSetup stops reading and leaves once it has answered the close: the Quit cannot be
      // written and the pipe closes, but the install had succeeded and stays a success.
      {"peer leaves after the close answer",
       {{kSession, sessionOk},
        {kInstall, {installOk, ended}},
        {kTerminate, {{{"close_reader", true}}, closeOk, {{"exit", true}}}}},
       0,
       {kSession, kInstall, kTerminate},
       "exit after tarnpimTerminateSession"},
      // The same after an accepted failure (130): the closing failures change nothing either.
      {"peer leaves after 130",
       {{kSession, sessionOk},
        {kInstall, {installOk, Progress(16, "<errorCode>130</errorCode>")}},
        {kTerminate, {{{"close_reader", true}}, {{"exit", true}}}}},
       130,
       {kSession, kInstall, kTerminate},
       "exit after tarnpimTerminateSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Received> received;
    std::string end;
    EXPECT_EQ(c.result, converse(c.answers, c.mode, received, end));
    Names names;
    for (const Received& r : received) {
      names.push_back(r.name);
      for (const std::string& problem : r.problems) ADD_FAILURE() << r.name << ": " << problem;
    }
    EXPECT_EQ(c.received, names);
    EXPECT_EQ(c.end, end);
  }
}
