// The CommBridge framing on arbitrary bytes: a header is accepted only with a length of 1 to
// 409600, a payload becomes a packet cut at its first NUL, and an accepted packet encodes back to
// the same header fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarn/comm_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Tarn::PacketHeader header;
  if (!Tarn::DecodePacketHeader(bytes, size, header)) return 0;
  if (header.length < 1 || header.length >= Tarn::kMaxPayload) abort();
  const size_t available = size - Tarn::kPacketHeaderSize;
  const size_t count = std::min(available, static_cast<size_t>(header.length));
  Tarn::Packet packet = Tarn::PacketFromPayload(header, bytes + Tarn::kPacketHeaderSize, count);
  if (packet.text.size() > count || memchr(packet.text.data(), 0, packet.text.size()) != nullptr)
    abort();
  if (packet.length != static_cast<int32_t>(packet.text.size() + 1)) abort();
  char encoded[Tarn::kPacketHeaderSize];
  Tarn::PacketHeader again;
  if (!Tarn::EncodePacketHeader(packet, encoded) ||
      !Tarn::DecodePacketHeader(encoded, sizeof encoded, again) || again.type != header.type ||
      again.id != header.id || again.length != packet.length)
    abort();
  return 0;
}
