#pragma once

#include <atomic>
#include <string>

#include "tarn/comm_bridge.h"

namespace Tarn {

class IPCInterface;

// MessageGateway turns a CommBridge's packets into texts for its owner. It hands every received
// message, and every sign that the connection is over (a status notice, a "Terminate channel"
// packet, an empty closed queue) as the text "Pipe is closed", to the deliver callback, which
// runs on the bridge's receiving thread. send may be called from any thread.
class MessageGateway {
 public:
  using DeliverCallback = void (*)(IPCInterface* owner, const std::string& text);

  // Stores the owner and the callback, and the name when it is not empty. Always true.
  bool init(IPCInterface* owner, const std::string& name, DeliverCallback deliver);

  // Opens the bridge on the stored name: mode 1 as the client, 3 as the server, waiting up to 60
  // seconds for the peer. True once connected.
  bool connect(bool asClient);

  // Sends one message packet: 0 sent, -4 the bridge is not open, otherwise the bridge's code.
  int send(const std::string& text);

  // Stops delivering, closes the bridge and deletes its FIFO files.
  void disconnect();

  bool connected() const { return connected_.load(); }
  const std::string& name() const { return name_; }

 private:
  static void onPacket(void* self);

  std::string name_;
  CommBridge bridge_;
  bool asClient_ = false;
  std::atomic<bool> connected_{false};
  DeliverCallback deliver_ = nullptr;
  IPCInterface* owner_ = nullptr;
};

// The text a gateway delivers when the connection is over, and the peer's own way of saying so.
constexpr const char* kGatewayPipeClosed = "Pipe is closed";
constexpr const char* kTerminateChannel = "Terminate channel";

}  // namespace Tarn
