#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "feyda/utils/file_descriptor.h"

namespace Tarn {

// One unit of transfer over a CommBridge. On the wire: type, id and length as 32-bit integers in
// the machine's byte order, then `length` payload bytes (the text and one NUL).
struct Packet {
  int32_t type = 0xFFFF;
  int32_t id = 0xFFFF;
  int32_t length = 0;  // payload bytes: text length + 1
  std::string text;
};

// Packet types in use: a message of the TarnSetup client, a status notice made by the bridge
// itself, and "no packet".
constexpr int32_t kPacketTypeMessage = 10;
constexpr int32_t kPacketTypeStatus = 4;
constexpr int32_t kPacketNone = 0xFFFF;

// Payloads (text and NUL) of this many bytes or more are refused on write and end the connection
// when a received header announces them.
constexpr int32_t kMaxPayload = 409601;

// The framing, apart from any pipe, so that it can be checked on bytes alone.
constexpr size_t kPacketHeaderSize = 12;
struct PacketHeader {
  int32_t type = 0;
  int32_t id = 0;
  int32_t length = 0;
};
// Decodes a received header. False when fewer than 12 bytes came or the length is one no packet
// can have (below 1, or kMaxPayload or more); `out` is then untouched.
bool DecodePacketHeader(const char* bytes, size_t count, PacketHeader& out);
// Writes the 12 header bytes for `packet` into `out`; false (nothing written) when its text is
// too long.
bool EncodePacketHeader(const Packet& packet, char* out);
// The packet a received payload of `count` bytes makes: the text up to the first NUL (or all of
// it), and `length` = text length + 1.
Packet PacketFromPayload(const PacketHeader& header, const char* payload, size_t count);

// Status notices the bridge queues for its user when the connection fails.
constexpr const char* kNoticePipeClosed = "Pipe is closed on other end or is invalid";
constexpr const char* kNoticeReadError = "Error in reading data from the pipe";
constexpr const char* kNoticeWriteError = "Error in sending the data to the pipe";

// CommBridge carries text packets between this process and one local peer over a pair of FIFOs
// in /tmp ("/tmp/<name>_IN" and "/tmp/<name>_OUT"; modes 1 and 2 read _IN, modes 3 and 4 read
// _OUT, so the two sides of one connection use opposite groups). The FIFOs are created readable
// and writable by their owner only: both ends run as root.
//
// One receiving thread per open bridge turns incoming bytes into packets, queues them and calls
// the packet callback (on the receiving thread, outside any lock); the callback normally calls
// takePacket. Read, write and connection failures are also queued as status notices (type 4), so
// the user learns of them through the same path. The queues of all bridges share one lock.
// Diagnostics go to the utility log hook (source "CommBridge").
// initCommBridge, writePacket and closeBridge are meant for the owner's thread; writePacket may
// also be called from inside the callback.
class CommBridge {
 public:
  using PacketCallback = void (*)(void* userData);

  CommBridge();
  ~CommBridge();
  CommBridge(const CommBridge&) = delete;
  CommBridge& operator=(const CommBridge&) = delete;

  // Creates the FIFOs when missing, opens the read end, then tries to open the write end
  // (timeoutMs / 500 attempts half a second apart when retryOpen, else one), and starts the
  // receiving thread. A non-null onPacket replaces the callback even when the call fails.
  // Returns 0 open; 5 already open (nothing else changes); 249 empty name or mode outside 1-4;
  // -4 an existing pipe file is a symbolic link, has several hard links, belongs to another user
  // or is open to group or others (nothing is used then); -6 a pipe could not
  // be created or opened or the thread not started; 4 nobody opened the other end in time.
  // On failure nothing stays open and the FIFO files are left in place.
  int initCommBridge(const std::string& pipeName, int mode, bool retryOpen, int timeoutMs,
                     PacketCallback onPacket, void* userData);

  // Sends one packet (its type and id, and its text with a NUL). Returns 0 sent; -4 not open;
  // 2 text too long; -1 a write failed (the bridge is closed and a notice queued); 3 the header
  // could not be written within the retry limit (the bridge stays open).
  int writePacket(const Packet& packet);

  // Moves the oldest queued packet into outPacket: 0. Empty queue: 1 while the bridge is open
  // (outPacket becomes "no packet"), -4 once it is closed (outPacket untouched).
  int takePacket(Packet& outPacket);

  // Closes both descriptors and marks the bridge closed. The receiving thread, while it runs,
  // closes the read descriptor itself as it ends.
  void closePipes();

  // Stops and joins the receiving thread and closes the pipes: 0, or 253 when the thread could
  // not be joined (for example when called from the thread itself).
  int closeBridge();

  // Deletes "<pathBase>_IN" and "<pathBase>_OUT" when they exist.
  static void removePipes(const std::string& pathBase);

  // Makes both FIFOs of `pipeName` ("/tmp/<pipeName>_IN" and "_OUT", mode 0600) before the peer
  // learns the name, so that nobody who reads the name on the peer's command line can put files
  // there first. 0, or the code initCommBridge gives for the same failure (-4 or -6); nothing is
  // left behind on failure.
  static int createPipes(const std::string& pipeName);

  const std::string& pathBase() const { return pathBase_; }
  const std::string& lockName() const { return lockName_; }
  bool isOpen() const { return open_.load(); }

 private:
  void receiveLoop();
  void enqueue(Packet packet);
  void enqueueNotice(const char* text);
  void closePipesLocked(bool onReceiver);
  void closePipesOnReceiver();
  int writeAll(int fd, const char* bytes, size_t count);

  std::string pathBase_;
  std::thread receiveThread_;
  std::string lockName_;
  std::atomic<bool> running_{false};
  std::atomic<bool> open_{false};
  std::atomic<PacketCallback> onPacket_{nullptr};
  std::atomic<void*> userData_{nullptr};
  std::deque<Packet> queue_;       // guarded by the process-wide queue lock
  feyda::FileDescriptor readFd_;   // guarded by fdLock_
  feyda::FileDescriptor writeFd_;  // guarded by fdLock_

  std::mutex bridgeLock_;        // serialises initCommBridge and writePacket
  std::mutex fdLock_;            // guards the descriptors against a concurrent close
  bool receiverActive_ = false;  // guarded by fdLock_: the receiving thread owns readFd_
  std::atomic<std::thread::id> receiverTid_{};
};

}  // namespace Tarn
