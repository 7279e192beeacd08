#include "feyda/utils/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "feyda/log_core/log_level.h"
#include "unit/feyda/utils/utils_log_hook_capture.h"

namespace feyda {
namespace {

// Long enough never to expire on a loaded machine: waits that must succeed use it.
const int kGenerousMs = 60000;

class EventTest : public testing::Test {
 protected:
  void SetUp() override {
    event_ = CreateEvnt();
    ASSERT_NE(nullptr, event_);
  }
  void TearDown() override {
    if (event_ != nullptr) {
      EXPECT_EQ(0, DestroyEvent(event_));
    }
  }
  Feyda_Event_t* event_ = nullptr;
};

TEST_F(EventTest, SignalBeforeTheWaitIsKeptAndConsumedOnce) {
  EXPECT_EQ(kEventTimedOut, WaitforEvent(event_, 0));  // a new event is not signalled
  SetEvnt(event_);
  EXPECT_EQ(kEventSignalled, WaitforEvent(event_, 0));
  EXPECT_EQ(kEventTimedOut, WaitforEvent(event_, 0));  // re-armed by the wait

  // Two signals before one wait make one wake-up.
  SetEvnt(event_);
  SetEvnt(event_);
  EXPECT_EQ(kEventSignalled, WaitforEvent(event_, -1));
  EXPECT_EQ(kEventTimedOut, WaitforEvent(event_, 10));
}

TEST_F(EventTest, TimedWaitTimesOutAfterItsTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kEventTimedOut, WaitforEvent(event_, 150));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // A negative limit other than "no limit" does not wait.
  EXPECT_EQ(kEventTimedOut, WaitforEvent(event_, -5));
}

TEST_F(EventTest, UnlimitedWaitReturnsOnlyAfterASignalFromAnotherThread) {
  std::atomic<bool> signalled{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = WaitforEvent(event_, -1);
    // The wait may only have ended because of the signal below.
    EXPECT_TRUE(signalled.load());
  });
  // Give a wrongly returning wait the chance to show; correctness does not depend on this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(-1, result.load());
  signalled = true;
  SetEvnt(event_);
  waiter.join();
  EXPECT_EQ(kEventSignalled, result.load());
}

TEST_F(EventTest, TimedWaitEndsWithASignalFromAnotherThread) {
  std::thread setter([&] { SetEvnt(event_); });
  EXPECT_EQ(kEventSignalled, WaitforEvent(event_, kGenerousMs));
  setter.join();
}

// Request and answer between two threads, as the installer client and its reader do: every
// signal is seen exactly once, whichever side gets to its wait first.
TEST_F(EventTest, PingPongLosesNoSignal) {
  Feyda_Event_t* answer = CreateEvnt();
  ASSERT_NE(nullptr, answer);
  const int kRounds = 2000;
  std::atomic<int> answered{0};
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitforEvent(event_, kGenerousMs) != kEventSignalled) return;
      ++answered;
      SetEvnt(answer);
    }
  });
  int received = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvnt(event_);
    if (WaitforEvent(answer, kGenerousMs) != kEventSignalled) break;
    ++received;
  }
  peer.join();
  EXPECT_EQ(kRounds, received);
  EXPECT_EQ(kRounds, answered.load());
  EXPECT_EQ(kEventTimedOut, WaitforEvent(answer, 0));
  EXPECT_EQ(0, DestroyEvent(answer));
}

TEST_F(EventTest, OneSignalWakesOneOfSeveralWaiters) {
  Feyda_Event_t* done = CreateEvnt();
  ASSERT_NE(nullptr, done);
  std::atomic<int> woken{0};
  auto wait = [&] {
    if (WaitforEvent(event_, -1) == kEventSignalled) ++woken;
    SetEvnt(done);
  };
  std::thread first(wait);
  std::thread second(wait);

  SetEvnt(event_);
  ASSERT_EQ(kEventSignalled, WaitforEvent(done, kGenerousMs));
  EXPECT_EQ(1, woken.load());
  // The other waiter goes on waiting.
  EXPECT_EQ(kEventTimedOut, WaitforEvent(done, 200));
  EXPECT_EQ(1, woken.load());

  SetEvnt(event_);
  ASSERT_EQ(kEventSignalled, WaitforEvent(done, kGenerousMs));
  first.join();
  second.join();
  EXPECT_EQ(2, woken.load());
  EXPECT_EQ(0, DestroyEvent(done));
}

TEST(Events, NullEventIsReportedAndRefused) {
  feyda_test::UtilsLogCapture capture;
  SetEvnt(nullptr);
  EXPECT_EQ(kEventWaitError, WaitforEvent(nullptr, 0));
  EXPECT_EQ(kEventWaitError, WaitforEvent(nullptr, -1));
  EXPECT_EQ(-1, DestroyEvent(nullptr));

  const char* texts[] = {"NULL Feyda_Event_t object passed in SetEvnt ",
                         "NULL Feyda_Event_t object passed in WaitforEvent ",
                         "NULL Feyda_Event_t object passed in WaitforEvent ",
                         "NULL Feyda_Event_t object passed in DestroyEvent "};
  auto messages = capture.messages();
  ASSERT_EQ(4u, messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(ERROR, messages[i].level);
    EXPECT_EQ("FeydaEvents", messages[i].source);
    EXPECT_EQ(texts[i], messages[i].text);
  }
}

}  // namespace
}  // namespace feyda
