/*
 * Runs one install or uninstall conversation with a TarnSetup child process, in XML messages over
 * a pair of named pipes. runInstall, on the caller's thread, creates the pipes, launches the
 * process, connects, opens a session, sends the request, waits for its end and closes down.
 * Incoming text enters through deliver and handleMessage, which record the outcome under lock_ and
 * then signal responseEvent_ (a request was answered) or doneEvent_ (the install is over) to wake
 * runInstall. Both sides report failures through setResult, which keeps the first one.
 */
#include "tarn/ipc_interface.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "feyda/utils/process_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/xml_parser.h"

namespace Tarn {

namespace {

const char* const kModule = "IPCInterface";

// An element to add under MsgData. The name is held as a bare pointer, so it must outlive the
// build; the builders below pass literals.
struct Child {
  const char* name;
  std::string value;
};

// Builds <TarnSetupMsg><MsgName>msgName</MsgName><MsgData>dataText children</MsgData>
// </TarnSetupMsg> (no MsgData when `withData` is false); values are escaped by the parser. With
// a non-empty `driverInfoXml`, MsgData ends with a DeployInfo element holding that document's
// root element.
bool BuildMessage(const char* msgName, bool withData, const char* dataText,
                  const std::vector<Child>& children, const std::string* driverInfoXml,
                  std::string& out) {
  feyda::XMLParser message;
  // Declared beside `message`, not inside the branch that fills it, so the document owning
  // `driverInfo` is still alive when the finished message is turned into text.
  feyda::XMLParser deployment;
  feyda::XMLNode* root = nullptr;
  if (!message.initWithXMLString("<TarnSetupMsg/>") || !message.getRootNode(root)) return false;
  if (!message.addChildToNode("MsgName", msgName, root)) return false;
  if (withData) {
    feyda::XMLNode* data = nullptr;
    if (!message.addChildToNode("MsgData", dataText, root, data)) return false;
    for (const Child& child : children)
      if (!message.addChildToNode(child.name, child.value, data)) return false;
    // The test is for a null pointer, so an empty document still goes to the parser.
    if (driverInfoXml != nullptr) {
      feyda::XMLNode* deployInfo = nullptr;
      feyda::XMLNode* driverInfo = nullptr;
      if (!deployment.initWithXMLString(*driverInfoXml) || !deployment.getRootNode(driverInfo) ||
          !message.addChildToNode("DeployInfo", "", data, deployInfo) ||
          !message.addChildToNode(driverInfo, deployInfo))
        return false;
    }
  }
  return message.getXMLString(out);
}

}  // namespace

// No session exists yet, so this request carries no sessionID; its MsgData holds the literal text
// "MsgData" followed by ClientMode 3.
bool BuildSessionMessage(std::string& out) {
  return BuildMessage("tarnpimCreateSession", true, "MsgData", {{"ClientMode", "3"}}, nullptr, out);
}

// Serves both install and uninstall, which differ only in `msgName`. False when `driverInfoXml`
// does not parse, so a bad document is caught before anything is sent.
bool BuildInstallMessage(const std::string& msgName, const std::string& sessionId,
                         const std::string& driverInfoXml, std::string& out) {
  return BuildMessage(msgName.c_str(), true, "", {{"sessionID", sessionId}}, &driverInfoXml, out);
}

bool BuildCancelMessage(const std::string& sessionId, std::string& out) {
  return BuildMessage("tarnpimControlProgress", true, "MsgData",
                      {{"sessionID", sessionId}, {"progressAction", "TARNPIM_DO_CANCEL"}}, nullptr,
                      out);
}

bool BuildTerminateMessage(const std::string& sessionId, std::string& out) {
  return BuildMessage("tarnpimTerminateSession", true, "MsgData", {{"sessionID", sessionId}},
                      nullptr, out);
}

bool BuildQuitMessage(std::string& out) {
  return BuildMessage("Quit", false, "", {}, nullptr, out);
}

IPCInterface::IPCInterface(const std::string& setupPath, int answerTimeoutMs,
                           feyda::AbstractLogger* logger)
    : setupPath_(setupPath),
      responseEvent_(feyda::CreateEvnt()),
      doneEvent_(feyda::CreateEvnt()),
      answerTimeoutMs_(answerTimeoutMs),
      injected_(logger),
      // The process-wide instance is made here, on the caller's thread, never first on the
      // receiving thread.
      standalone_(logger == nullptr ? ::Logger::GetInstance() : nullptr) {
  // Generated once per object: the pipe files, TarnSetup's command line and the gateway must all
  // use this same name to meet.
  feyda::CreateUUIDString(pipeName_);
  gateway_.init(nullptr, "", nullptr);
}

IPCInterface::~IPCInterface() {
  // The receiving thread must be gone before the events it signals.
  gateway_.disconnect();
  feyda::DestroyEvent(responseEvent_);
  feyda::DestroyEvent(doneEvent_);
}

// Returns a copy made under the lock, because handleMessage may assign the string from the
// receiving thread.
std::string IPCInterface::sessionId() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sessionId_;
}

std::string IPCInterface::genericProgressMessage() const {
  std::lock_guard<std::mutex> lock(lock_);
  return genericProgressMessage_;
}

// Takes lock_, which is not recursive: code already holding it must read result_ directly, as the
// early returns of runInstall do.
int IPCInterface::result() const {
  std::lock_guard<std::mutex> lock(lock_);
  return result_;
}

// The caller must hold lock_. True means `value` is the result after the call: from 0, setting 101
// gives true; a later 175 gives false and leaves 101; a later 0 gives false too.
bool IPCInterface::setResult(int value) {
  // The first failure is the result: neither a later failure nor a later acceptance replaces it.
  // Once the install has ended, or an answer did not come in time, nothing changes it any more.
  if (answerExpired_ || ended_ || result_ != 0) return value == result_;
  result_ = value;
  return true;
}

// Locks by itself, so it must be called without lock_ held.
void IPCInterface::endInstall() {
  std::lock_guard<std::mutex> lock(lock_);
  ended_ = true;
}

namespace {
// The first vsnprintf only measures and uses up its argument list, hence the copy. "code %d" with
// 175 measures 8, so 9 bytes are reserved for the closing NUL and the text is cut back to 8. An
// empty or failed format gives an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}
}  // namespace

// Defines one variadic log method. The text is formatted once, then passed on as an argument of
// "%s", so percent signs inside a logged XML message are not read as format directives.
#define KESTRUN_IPC_LOG(name, injectedCall, standaloneCall) \
  void IPCInterface::name(const char* format, ...) {        \
    va_list args;                                           \
    va_start(args, format);                                 \
    const std::string text = Format(format, args);          \
    va_end(args);                                           \
    if (injected_ != nullptr)                               \
      injected_->injectedCall;                              \
    else                                                    \
      standalone_->standaloneCall;                          \
  }
KESTRUN_IPC_LOG(logDebug, DebugModule(kModule, "%s", text.c_str()),
                DebugModule(kModule, "%s", text.c_str()))
KESTRUN_IPC_LOG(logError, ErrorModule(kModule, "", "%s", text.c_str()),
                LogError(kModule, "%s", text.c_str()))
KESTRUN_IPC_LOG(logFatal, FatalModule(kModule, "", "%s", text.c_str()),
                LogFatal(kModule, "%s", text.c_str()))
#undef KESTRUN_IPC_LOG

void IPCInterface::deliver(IPCInterface* owner, const std::string& text) {
  owner->handleMessage(text);
}

// True means only that the gateway's send returned 0; TarnSetup's verdict arrives later through
// handleMessage.
bool IPCInterface::sendMessage(const std::string& text) {
  logDebug("Sending IPC message [%s]", text.c_str());
  return gateway_.send(text) == 0;
}

// Returning says nothing about success, since a refusal signals the event too: the caller must
// look at result() afterwards.
void IPCInterface::waitForAnswer(const char* request) {
  if (feyda::WaitforEvent(responseEvent_, answerTimeoutMs_) == feyda::kEventSignalled) return;
  logFatal("No answer from TarnSetup to the %s request within %d ms", request, answerTimeoutMs_);
  std::lock_guard<std::mutex> lock(lock_);
  // Must come before answerExpired_ is set, because setResult ignores new values once that flag is
  // up.
  setResult(101);
  answerExpired_ = true;
}

// A refusal or a failure report must never read as success: without a usable code it is 175.
int IPCInterface::failureCode(const std::string& code) {
  // "42" gives 42, while "0" gives 175.
  const int value = feyda::StringToInt(code);
  return value != 0 ? value : 175;
}

// Mode 0 installs and mode 1 uninstalls. Returns 0 or the first failure recorded; 101 stands for
// failures on this side, such as a failed launch, connection or send, or a missing answer.
int IPCInterface::runInstall(const std::string& driverInfoXml, int mode) {
  // Launch and connect.
  unsigned long launchError = 0;
  int exitStatus = 0;
  // The pipe name is public on TarnSetup's command line: its pipes are made before it starts.
  if (CommBridge::createPipes(pipeName_) != 0) {
    // createPipes removes its own files when it fails, so there is nothing to delete here.
    logFatal("Unable to create the pipes for TarnSetup (%s)", pipeName_.c_str());
    std::lock_guard<std::mutex> lock(lock_);
    setResult(101);
    return result_;
  }
  if (!feyda::LaunchProcess(setupPath_, {"--pipeName=" + pipeName_}, launchError, false, exitStatus,
                            false, nullptr)) {
    logFatal("Unable to launch TarnSetup from path %s with code %lu", setupPath_.c_str(),
             launchError);
    CommBridge::removePipes("/tmp/" + pipeName_);
    std::lock_guard<std::mutex> lock(lock_);
    setResult(101);
    return result_;
  }
  // The handler is registered before connecting, so that it is in place for the first message.
  if (!gateway_.init(this, pipeName_, &IPCInterface::deliver)) {
    logFatal("Failed to Initialize message gateway...");
    std::lock_guard<std::mutex> lock(lock_);
    setResult(101);
    return result_;
  }
  if (!gateway_.connect(true)) {
    logFatal("Failed to connect over IPC...");
    // Nothing is open; the FIFO files are not left behind in /tmp.
    CommBridge::removePipes("/tmp/" + pipeName_);
    std::lock_guard<std::mutex> lock(lock_);
    setResult(101);
    return result_;
  }
  logDebug("Successfully connected over IPC...");

  // Open the session.
  std::string message;
  if (BuildSessionMessage(message) && sendMessage(message)) {
    waitForAnswer("session");
  } else {
    std::lock_guard<std::mutex> lock(lock_);
    setResult(101);
  }

  // A refused or unanswered session skips straight to the disconnect, with no install, close or
  // Quit message.
  if (result() == 0) {
    const std::string session = sessionId();
    if (mode == 0 || mode == 1) {
      const char* name = mode == 0 ? "tarnpimInstallProduct" : "tarnpimUnInstallProduct";
      const bool built = BuildInstallMessage(name, session, driverInfoXml, message);
      if (!built) logError("The deployment document is not XML: '%s'", driverInfoXml.c_str());
      if (built && sendMessage(message)) {
        waitForAnswer("install");
      } else {
        std::lock_guard<std::mutex> lock(lock_);
        setResult(101);
      }
    } else {
      // An unknown mode sends no install request, but the session opened above is still closed
      // below.
      std::lock_guard<std::mutex> lock(lock_);
      setResult(101);
    }
    // Once TarnSetup has accepted the request, the install runs until it reports the end, an
    // accepted failure, a failed cancel or the pipe closing. A failure report that came in
    // meanwhile has already asked for a cancel, whose end is awaited too.
    bool started;
    {
      // An acceptance that comes after the deadline can still set installStarted_; answerExpired_
      // then keeps this thread out of the untimed wait below.
      std::lock_guard<std::mutex> lock(lock_);
      started = installStarted_ && !answerExpired_;
    }
    if (started) feyda::WaitforEvent(doneEvent_, -1);
    // From here on the result is settled: a closing message that fails, a close answer that does
    // not come and TarnSetup leaving once it has answered are logged and change nothing.
    endInstall();
    if (!BuildTerminateMessage(session, message) || !sendMessage(message)) {
      logError("Failed to send the close-session request; the result stays %d", result());
    } else {
      waitForAnswer("close");
    }
    if (!BuildQuitMessage(message) || !sendMessage(message)) {
      logDebug("The Quit message could not be sent (TarnSetup may have ended); the result stays %d",
               result());
    }
  }

  gateway_.disconnect();
  // The value can no longer change: either endInstall has frozen it, or the session failed and
  // setResult keeps that non-zero code.
  return result();
}

// Each branch stores its state under lock_ before signalling, so the woken thread sees it.
// Messages with other names are ignored.
void IPCInterface::handleMessage(const std::string& text) {
  feyda::XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    logError("Failed to initialize the XMLParser for xml: '%s'", text.c_str());
    bool kept;
    {
      std::lock_guard<std::mutex> lock(lock_);
      kept = setResult(175);
    }
    if (!kept) logDebug("The conversation's result %d stays as it was", result());
    // runInstall may be waiting on either event, so text that cannot be parsed signals both.
    feyda::SetEvnt(responseEvent_);
    feyda::SetEvnt(doneEvent_);
    return;
  }
  auto value = [&parser](const char* path) {
    std::string out;
    parser.stringValueForXQuery(path, out);
    return out;
  };
  const std::string name = value("/TarnSetupMsg/MsgName");
  const bool success = value("/TarnSetupMsg/MsgData/status") == "success";
  const std::string code = value("/TarnSetupMsg/MsgData/errorCode");

  if (name == "tarnpimCreateSessionResponse") {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (success) {
        setResult(0);
        // Stored before the event is signalled, since runInstall copies the ID as soon as it finds
        // the result still 0.
        sessionId_ = value("/TarnSetupMsg/MsgData/sessionID");
      } else {
        setResult(feyda::StringToInt(code));
      }
    }
    if (!success) logError("Failed to create TarnPIM session with error code [%s]", code.c_str());
    feyda::SetEvnt(responseEvent_);
  } else if (name == "tarnpimInstallProductResponse" || name == "tarnpimUnInstallProductResponse") {
    {
      std::lock_guard<std::mutex> lock(lock_);
      // An acceptance does not wipe out a failure that a progress message recorded earlier.
      setResult(success ? 0 : failureCode(code));
      installStarted_ = success;
    }
    if (!success) {
      if (name == "tarnpimInstallProductResponse")
        logError("Failed to start installation with error code [%s]", code.c_str());
      else
        logError("Failed to start uninstallation with error code [%s]", code.c_str());
    }
    feyda::SetEvnt(responseEvent_);
  } else if (name == "tarnpimProgressCallback") {
    const std::string type = value("/TarnSetupMsg/MsgData/progressType");
    logDebug("Progress message with progressType %s and errorCode %s", type.c_str(), code.c_str());
    const int progressType = feyda::StringToInt(type);
    if (progressType == 1) {
      logDebug("Progress percentage %s",
               value("/TarnSetupMsg/MsgData/overallProgressPercentage").c_str());
    } else if (progressType == 8 || progressType == 16) {
      // For example, type 8 with code 42 records 42 and sends a cancel; a later type 2 or 4 ends
      // the wait, and runInstall returns 42.
      const int failure = failureCode(code);
      std::string session;
      {
        std::lock_guard<std::mutex> lock(lock_);
        genericProgressMessage_ = value("/TarnSetupMsg/MsgData/genericProgressMessage");
        setResult(failure);
        // Copied so that the cancel is sent without holding lock_.
        session = sessionId_;
      }
      // This code ends the install at once, with no cancel. It was recorded above, before
      // endInstall freezes the result.
      if (failure == 130) {
        endInstall();
        feyda::SetEvnt(doneEvent_);
      } else {
        // The install ends when TarnSetup reports the end of the cancelled job.
        logFatal("Operation failed %s and errorCode %s", type.c_str(), code.c_str());
        std::string cancel;
        if (BuildCancelMessage(session, cancel)) sendMessage(cancel);
      }
    } else if (progressType == 2 || progressType == 4) {
      // The result is left alone: 0 unless a failure was recorded before. Freezing comes before
      // the signal, so nothing can change it while runInstall wakes.
      endInstall();
      feyda::SetEvnt(doneEvent_);
    }
  } else if (name == "tarnpimControlProgressResponse") {
    // An accepted cancel needs no action, as the end comes as a progress message. After a refused
    // one that end may not come, so the wait is released here.
    if (!success) {
      logError("Failed to impose the last control action with error code [%s]", code.c_str());
      endInstall();
      feyda::SetEvnt(doneEvent_);
    }
  } else if (name == "tarnpimTerminateSessionResponse") {
    // A refusal is only logged, as the result was settled before the close request went out; the
    // event still releases the wait for the close answer.
    if (!success) logError("Failed to terminate session with error code [%s]", code.c_str());
    feyda::SetEvnt(responseEvent_);
  }
}

}  // namespace Tarn
