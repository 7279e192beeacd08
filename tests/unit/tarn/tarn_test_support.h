#pragma once

// Helpers shared by the transport and client tests: unique pipe names, a collector of received
// packets, and starting and reaping a peer process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <uuid/uuid.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/comm_bridge.h"

extern char** environ;

namespace TarnTest {

inline std::string UniquePipeName() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string("kestrun-test-") + text;
}

// Takes every packet the bridge announces (on the receiving thread, as the gateway does) and
// hands them to the test thread in arrival order.
class PacketSink {
 public:
  explicit PacketSink(Tarn::CommBridge* bridge) : bridge_(bridge) {}

  static void OnPacket(void* self) {
    PacketSink* sink = static_cast<PacketSink*>(self);
    Tarn::Packet packet;
    if (sink->bridge_->takePacket(packet) != 0) return;
    std::lock_guard<std::mutex> lock(sink->lock_);
    sink->packets_.push_back(std::move(packet));
    sink->wake_.notify_all();
  }

  // Removes and returns the first `count` packets, waiting up to 30 seconds for them; fewer
  // when they do not come.
  std::vector<Tarn::Packet> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    wake_.wait_for(lock, std::chrono::seconds(30), [&] { return packets_.size() >= count; });
    size_t n = std::min(count, packets_.size());
    std::vector<Tarn::Packet> out(packets_.begin(), packets_.begin() + n);
    packets_.erase(packets_.begin(), packets_.begin() + n);
    return out;
  }

 private:
  Tarn::CommBridge* bridge_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Tarn::Packet> packets_;
};

// Starts a program with the given argument vector (args[0] is its path); -1 on failure.
inline pid_t SpawnProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for a child; returns its exit status, or -1 when it was killed or could not be waited
// for. A child still running after 60 seconds is killed.
inline int WaitForExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace TarnTest
