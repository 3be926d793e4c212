/*
 * Checks how a stop request travels from a StopSource to its tokens, sleepers, callbacks and a
 * JoiningThread. The tests cover both orders, a request made before and after someone starts to
 * listen. Where threads overlap, a promise or atomic flags fix the order of events, so the outcome
 * does not hang on timing.
 */
#include "platform/stop.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Stop, RequestIsSeenByEveryTokenOnce) {
  StopSource source;
  const StopToken a = source.get_token();
  const StopToken b = source.get_token();
  EXPECT_FALSE(a.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());  // only the first call makes the request
  EXPECT_TRUE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());
  EXPECT_FALSE(StopToken{}.stop_requested());
  EXPECT_FALSE(StopToken{}.stop_possible());
  EXPECT_FALSE(StopSource(StopSource::NoState{}).request_stop());
}

TEST(Stop, SleepWakesOnTheRequestAndOtherwiseTimesOut) {
  StopSource source;
  EXPECT_TRUE(source.get_token().sleep_for(1ms));  // time ran out, no stop
  // The request may come before or during this sleep; both must give false, long before the 60 s
  // are over.
  auto sleeper = std::async(std::launch::async, [t = source.get_token()] { return t.sleep_for(60s); });
  source.request_stop();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_FALSE(source.get_token().sleep_for(60s));  // already requested: at once
}

TEST(Stop, CallbacksRunOnTheRequestOrAtOnceAndNotAfterUnregistering) {
  StopSource source;
  int before = 0;
  int gone = 0;
  StopCallback first(source.get_token(), [&] { ++before; });
  { StopCallback dropped(source.get_token(), [&] { ++gone; }); }
  source.request_stop();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(gone, 0);
  int late = 0;
  StopCallback after(source.get_token(), [&] { ++late; });
  EXPECT_EQ(late, 1);  // registered after the request: run in this thread at once
}

TEST(Stop, DestroyingACallbackWaitsForItsRunOnAnotherThread) {
  StopSource source;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Held by pointer so that the test picks the moment of destruction.
  auto callback = std::make_unique<StopCallback>(source.get_token(), [&] {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  });
  std::thread requester([&] { source.request_stop(); });
  // Without this wait, reset could unregister the callback before it ever ran, and finished would
  // stay false.
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.store(true);
  });
  callback.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  requester.join();
  releaser.join();
}

TEST(Stop, JoiningThreadAsksItsTaskToStopAndJoinsWhenDropped) {
  std::atomic<bool> saw_stop{false};
  {
    JoiningThread t([&](StopToken stop) {
      // sleep_for returns true when time runs out, so only a stop request ends the loop; a
      // destructor that merely joined would hang.
      while (stop.sleep_for(60s)) {
      }
      saw_stop.store(true);
    });
  }
  EXPECT_TRUE(saw_stop.load());

  std::atomic<int> runs{0};
  JoiningThread plain([&] { runs.fetch_add(1); });
  plain = JoiningThread([&] { runs.fetch_add(1); });  // assigning over joins the first
  plain.join();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace quorvel
