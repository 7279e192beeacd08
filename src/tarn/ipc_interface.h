#pragma once

#include <mutex>
#include <string>

#include "feyda/log/standalone_logger.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/events.h"
#include "tarn/message_gateway.h"

namespace Tarn {

// IPCInterface is the client side of one install conversation with the TarnSetup process: it
// starts TarnSetup with a fresh pipe name, connects over a CommBridge pipe pair, opens a TarnPIM
// session, asks for the install, waits for its end through progress messages, closes the session
// and tells TarnSetup to quit. The result is a status code in the TarnPIM library's space (0 and
// 130 mean success); the client itself gives 101 (TarnSetup not started or reached, a message not
// sent, an unknown mode, or no answer to a request in time) and 175 (a received text that is not
// XML, which includes the connection ending, and a refusal or failure report without a code).
// The first failure is the result; once the install has ended, the closing messages (close the
// session, quit) and their failures are logged and no longer change it.
//
// runInstall runs on the caller's thread and blocks on two auto-reset events; handleMessage runs
// on the bridge's receiving thread, writes the result fields under a lock and then signals. Each
// answer to a request (session, install, close) is awaited for at most `answerTimeoutMs`; the end
// of an install is awaited without a limit, since it ends when TarnSetup reports it or its pipe
// closes. One object serves one install.
class IPCInterface {
 public:
  static constexpr int kAnswerTimeoutMs = 120000;

  // `logger` (not owned) receives the diagnostics, module "IPCInterface"; null sends them to the
  // stand-alone Logger, which writes none of them.
  explicit IPCInterface(const std::string& setupPath, int answerTimeoutMs = kAnswerTimeoutMs,
                        feyda::AbstractLogger* logger = nullptr);
  ~IPCInterface();
  IPCInterface(const IPCInterface&) = delete;
  IPCInterface& operator=(const IPCInterface&) = delete;

  // The whole conversation; `mode` 0 installs, 1 uninstalls, anything else gives 101 after the
  // session was opened. Returns the result.
  int runInstall(const std::string& driverInfoXml, int mode);

  // The gateway's deliver target: one received text.
  void handleMessage(const std::string& text);

  const std::string& pipeName() const { return pipeName_; }
  std::string sessionId() const;
  // The errorData document of the last failure report.
  std::string genericProgressMessage() const;
  int result() const;

 private:
  static void deliver(IPCInterface* owner, const std::string& text);
  // Sends one message, logging it first. True when it was written.
  bool sendMessage(const std::string& text);
  // Waits for the answer to a request; on expiry the result becomes 101 and later answers no
  // longer change it.
  void waitForAnswer(const char* request);
  // Records `value` as the result unless the result is already settled: a failure is kept (the
  // first failure wins), and after the install has ended or an answer expired nothing changes.
  // True when the result now is `value`. Requires lock_.
  bool setResult(int value);
  // Marks the install as ended: from then on the result no longer changes.
  void endInstall();
  // The result for a refusal or failure report with the code text `code`: its number, or 175
  // when it gives none (0), so that a refusal never reads as success.
  static int failureCode(const std::string& code);
  void logDebug(const char* format, ...) FEYDA_PRINTF(2, 3);
  void logError(const char* format, ...) FEYDA_PRINTF(2, 3);
  void logFatal(const char* format, ...) FEYDA_PRINTF(2, 3);

  std::string setupPath_;
  std::string pipeName_;
  std::string sessionId_;               // guarded by lock_
  std::string genericProgressMessage_;  // guarded by lock_
  int result_ = 0;                      // guarded by lock_
  bool answerExpired_ = false;          // guarded by lock_
  bool installStarted_ = false;         // guarded by lock_: the install request was accepted
  bool ended_ = false;                  // guarded by lock_: the install has ended; result settled
  MessageGateway gateway_;
  feyda::Feyda_Event_t* responseEvent_;
  feyda::Feyda_Event_t* doneEvent_;

  int answerTimeoutMs_;
  // Diagnostics go to the injected logger, or else to the stand-alone Logger, whose gated
  // operations write nothing.
  feyda::AbstractLogger* injected_;
  ::Logger* standalone_;
  mutable std::mutex lock_;
};

// The messages the client sends, each a serialised "TarnSetupMsg" document. False when the
// document cannot be built (for the install messages: the deployment text is not XML).
bool BuildSessionMessage(std::string& out);
bool BuildInstallMessage(const std::string& msgName, const std::string& sessionId,
                         const std::string& driverInfoXml, std::string& out);
bool BuildCancelMessage(const std::string& sessionId, std::string& out);
bool BuildTerminateMessage(const std::string& sessionId, std::string& out);
bool BuildQuitMessage(std::string& out);

}  // namespace Tarn
