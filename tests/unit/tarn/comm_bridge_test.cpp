#include "tarn/comm_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/tarn/tarn_test_support.h"

namespace {

using Tarn::CommBridge;
using Tarn::Packet;
using TarnTest::PacketSink;
using TarnTest::SpawnProgram;
using TarnTest::UniquePipeName;
using TarnTest::WaitForExit;

const std::string kPeer = KESTRUN_BUILD_DIR "/tests/unit/tarn/fixtures/bridge_peer/bridge_peer";

class CommBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    bridge_.closeBridge();
    CommBridge::removePipes("/tmp/" + name_);
    if (peer_ > 0) WaitForExit(peer_);
  }

  // Starts the peer program on this test's pipe name, then opens this side in mode 1.
  int connect(const std::vector<std::string>& script) {
    std::vector<std::string> args = {kPeer, name_};
    args.insert(args.end(), script.begin(), script.end());
    peer_ = SpawnProgram(args);
    EXPECT_GT(peer_, 0);
    return bridge_.initCommBridge(name_, 1, true, 20000, PacketSink::OnPacket, &sink_);
  }

  std::string name_ = UniquePipeName();
  CommBridge bridge_;
  PacketSink sink_{&bridge_};
  pid_t peer_ = -1;
};

TEST_F(CommBridgeTest, ExchangesPacketsBothWaysUpToTheSizeLimit) {
  ASSERT_EQ(0, connect({"echo"}));
  EXPECT_EQ(5, bridge_.initCommBridge(name_, 1, true, 20000, nullptr, nullptr));
  EXPECT_TRUE(bridge_.isOpen());

  Packet none;
  none.text = "stale";
  EXPECT_EQ(1, bridge_.takePacket(none));  // open and empty: "no packet"
  EXPECT_EQ(0xFFFF, none.type);
  EXPECT_EQ(0xFFFF, none.id);
  EXPECT_EQ(0, none.length);
  EXPECT_EQ("", none.text);

  struct Case {
    std::string sent;
    std::string echoed;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {std::string(409599, 'a'), std::string(409599, 'a')},  // N = 409600, the largest
      {std::string("ab\0cd", 5), "ab"},                      // the receiver cuts at the NUL
  };
  for (const Case& c : cases) {
    Packet packet;
    packet.type = Tarn::kPacketTypeMessage;
    packet.text = c.sent;
    ASSERT_EQ(0, bridge_.writePacket(packet)) << c.sent.size() << " bytes";
    std::vector<Packet> got = sink_.waitFor(1);
    ASSERT_EQ(1u, got.size()) << c.sent.size() << " bytes";
    EXPECT_EQ(Tarn::kPacketTypeMessage, got[0].type);
    EXPECT_EQ(0xFFFF, got[0].id);
    EXPECT_EQ(c.echoed, got[0].text) << c.sent.size() << " bytes";
    EXPECT_EQ(static_cast<int>(c.echoed.size() + 1), got[0].length);
  }

  Packet tooLong;
  tooLong.text = std::string(409600, 'b');  // N = 409601
  EXPECT_EQ(2, bridge_.writePacket(tooLong));
  EXPECT_TRUE(bridge_.isOpen());

  // The peer ends the connection: its close arrives as a status notice and the bridge closes.
  Packet quit;
  quit.type = Tarn::kPacketTypeMessage;
  quit.text = "quit";
  ASSERT_EQ(0, bridge_.writePacket(quit));
  std::vector<Packet> got = sink_.waitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Tarn::kPacketTypeStatus, got[0].type);
  EXPECT_EQ(Tarn::kNoticePipeClosed, got[0].text);
  EXPECT_FALSE(bridge_.isOpen());
  Packet after;
  EXPECT_EQ(-4, bridge_.takePacket(after));
  EXPECT_EQ(-4, bridge_.writePacket(quit));
  EXPECT_EQ(0, WaitForExit(peer_));
  peer_ = -1;
}

TEST_F(CommBridgeTest, FramingNoPacketCanHaveEndsTheConnection) {
  // Lengths below 1 or at the limit are never used to size a buffer.
  for (const char* length : {"0", "-7", "409601"}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(0, connect({"header", length}));
    std::vector<Packet> got = sink_.waitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Tarn::kPacketTypeStatus, got[0].type);
    EXPECT_EQ(Tarn::kNoticePipeClosed, got[0].text);
    EXPECT_FALSE(bridge_.isOpen());
    EXPECT_EQ(0, bridge_.closeBridge());
    EXPECT_EQ(0, WaitForExit(peer_));
    peer_ = -1;
    CommBridge::removePipes("/tmp/" + name_);
  }
}

TEST_F(CommBridgeTest, AfterTheFirstPacketOneEmptyReadEndsTheConnection) {
  ASSERT_EQ(0, connect({"first-then-reopen"}));
  std::vector<Packet> got = sink_.waitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("first", got[0].text);
  Packet go;
  go.text = "go";  // lets the peer close its write end; it comes back with "second" later
  ASSERT_EQ(0, bridge_.writePacket(go));
  got = sink_.waitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Tarn::kNoticePipeClosed, got[0].text);
  EXPECT_FALSE(bridge_.isOpen());
}

TEST_F(CommBridgeTest, BeforeTheFirstPacketEmptyReadsAreTolerated) {
  // The peer's write end is closed for a second before it sends anything.
  ASSERT_EQ(0, connect({"reopen-before-first"}));
  std::vector<Packet> got = sink_.waitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("hello", got[0].text);
  EXPECT_EQ(Tarn::kPacketTypeMessage, got[0].type);
}

TEST_F(CommBridgeTest, PipesAreOpenToTheirOwnerOnly) {
  EXPECT_EQ(4, bridge_.initCommBridge(name_, 1, false, 0, nullptr, nullptr));
  for (const char* suffix : {"_IN", "_OUT"}) {
    const std::string path = "/tmp/" + name_ + suffix;
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
    EXPECT_EQ(geteuid(), st.st_uid) << path;

    // Another user can open neither end.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int r = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      _exit(r < 0 && errno == EACCES && w < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(0, WaitForExit(child)) << path;
  }
}

TEST_F(CommBridgeTest, WithoutPeerGivesUpAfterHalfSecondAttempts) {
  struct Case {
    bool retryOpen;
    int timeoutMs;
    double minSeconds;  // one 500 ms pause per attempt
  };
  const Case cases[] = {
      {true, 2000, 2.0},    // four attempts
      {false, 60000, 0.5},  // one attempt, whatever the time-out
      {true, 400, 0.0},     // below one period: no attempt at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(4, bridge_.initCommBridge(name_, 1, c.retryOpen, c.timeoutMs, nullptr, nullptr));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, c.minSeconds - 0.05);
    EXPECT_LT(seconds, c.minSeconds + 5.0);
    EXPECT_FALSE(bridge_.isOpen());
    Packet packet;
    EXPECT_EQ(-4, bridge_.writePacket(packet));
    EXPECT_EQ(-4, bridge_.takePacket(packet));
    // The FIFOs stay behind for the next attempt.
    EXPECT_EQ(0, access(("/tmp/" + name_ + "_IN").c_str(), F_OK));
    EXPECT_EQ(0, access(("/tmp/" + name_ + "_OUT").c_str(), F_OK));
  }
}

TEST_F(CommBridgeTest, LinkedPipeFileIsRefusedBeforeAnythingOpens) {
  const std::string out = "/tmp/" + name_ + "_OUT";
  const std::string other = "/tmp/" + name_ + "_other";
  ASSERT_EQ(0, mkfifo(other.c_str(), 0600));
  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    ASSERT_EQ(0, symbolic ? symlink(other.c_str(), out.c_str()) : link(other.c_str(), out.c_str()));
    EXPECT_EQ(-4, bridge_.initCommBridge(name_, 1, true, 60000, nullptr, nullptr));
    EXPECT_FALSE(bridge_.isOpen());
    // The write pipe is checked first: the read pipe was never created.
    EXPECT_NE(0, access(("/tmp/" + name_ + "_IN").c_str(), F_OK));
    unlink(out.c_str());
  }
  unlink(other.c_str());
}

TEST_F(CommBridgeTest, PipeFileThatOthersCouldOpenIsRefused) {
  // Another user can plant the files before this side makes them (the name is on TarnSetup's
  // command line first); whoever may open them could forge answers or inject requests.
  struct Case {
    const char* what;
    const char* suffix;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"write pipe of another user", "_OUT", 65534, 0600},
      {"read pipe of another user", "_IN", 65534, 0600},
      {"write pipe open to others", "_OUT", geteuid(), 0666},
      {"read pipe open to the group", "_IN", geteuid(), 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/tmp/" + name_ + c.suffix;
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    ASSERT_EQ(0, chown(path.c_str(), c.owner, static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    EXPECT_EQ(-4, bridge_.initCommBridge(name_, 1, true, 60000, nullptr, nullptr));
    EXPECT_FALSE(bridge_.isOpen());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));  // left as it was
    EXPECT_EQ(c.owner, st.st_uid);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    CommBridge::removePipes("/tmp/" + name_);
  }
}

TEST(CommBridgeArguments, AreCheckedBeforeAnyFileIsMade) {
  CommBridge bridge;
  EXPECT_EQ(249, bridge.initCommBridge("", 1, false, 0, nullptr, nullptr));
  const std::string name = UniquePipeName();
  for (int mode : {0, 5, -1})
    EXPECT_EQ(249, bridge.initCommBridge(name, mode, false, 0, nullptr, nullptr));
  EXPECT_NE(0, access(("/tmp/" + name + "_IN").c_str(), F_OK));
  EXPECT_EQ(0, bridge.lockName().rfind("edt.CB.PipeDataTransfer", 0));
  EXPECT_EQ(std::string("edt.CB.PipeDataTransfer").size() + 36, bridge.lockName().size());
}

}  // namespace
