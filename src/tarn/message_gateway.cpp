#include "tarn/message_gateway.h"

namespace Tarn {

namespace {
constexpr int kConnectTimeoutMs = 60000;
}

bool MessageGateway::init(IPCInterface* owner, const std::string& name, DeliverCallback deliver) {
  owner_ = owner;
  deliver_ = deliver;
  if (!name.empty()) name_ = name;
  return true;
}

bool MessageGateway::connect(bool asClient) {
  asClient_ = asClient;
  // Delivery starts with the connection; packets that arrive while the bridge is still opening
  // stay queued and are delivered with the next one.
  connected_ = true;
  int rc = bridge_.initCommBridge(name_, asClient ? 1 : 3, true, kConnectTimeoutMs,
                                  &MessageGateway::onPacket, this);
  if (rc != 0) connected_ = false;
  return rc == 0;
}

int MessageGateway::send(const std::string& text) {
  if (!bridge_.isOpen()) return -4;
  Packet packet;
  packet.type = kPacketTypeMessage;
  packet.id = 0xFFFF;
  packet.text = text;
  return bridge_.writePacket(packet);
}

void MessageGateway::onPacket(void* self) {
  MessageGateway* gateway = static_cast<MessageGateway*>(self);
  if (!gateway->connected_ || gateway->deliver_ == nullptr) return;
  // One call per queued packet; taking until the queue is empty also catches up with any
  // packet that was queued before delivery started.
  bool took = false;
  for (;;) {
    Packet packet;
    int rc = gateway->bridge_.takePacket(packet);
    if (rc == 1) return;
    if (rc < 0) {
      if (!took) gateway->deliver_(gateway->owner_, kGatewayPipeClosed);
      return;
    }
    took = true;
    if (packet.text == kTerminateChannel || packet.text == kNoticePipeClosed)
      gateway->deliver_(gateway->owner_, kGatewayPipeClosed);
    else
      gateway->deliver_(gateway->owner_, packet.text);
  }
}

void MessageGateway::disconnect() {
  connected_ = false;
  bridge_.closeBridge();
  if (!bridge_.pathBase().empty()) CommBridge::removePipes(bridge_.pathBase());
}

}  // namespace Tarn
