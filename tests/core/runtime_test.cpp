// The task run time's ordered lane: one item at a time, in the order queued, never on
// the caller's thread, and nothing queued is lost at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeLane, RunsItemsOneAtATimeInOrderOffTheCallersThread) {
  Runtime runtime;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    runtime.enqueue([&, i] {
      if (++running > 1) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      if (i % 10 == 0) std::this_thread::sleep_for(5ms);  // a slow item holds the rest back
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
    });
  }
  runtime.shutdown();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

TEST(RuntimeLane, CallerReturnsAtOnceWhileAnItemWaits) {
  Runtime runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  const auto before = std::chrono::steady_clock::now();
  runtime.enqueue([released] { released.wait(); });
  runtime.enqueue([&] { second_ran = true; });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "enqueue waited for the work";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_ran) << "the second item overtook the first";
  release.set_value();
  runtime.shutdown();
  EXPECT_TRUE(second_ran) << "shutdown returned before the queued work ran";
}

TEST(RuntimeLane, StartsAgainAfterItRanDry) {
  Runtime runtime;
  std::promise<int> first, second;
  runtime.enqueue([&] { first.set_value(1); });
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // the lane's thread has ended by now
  runtime.enqueue([&] { second.set_value(2); });
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 2);
}

}  // namespace
}  // namespace quorvel
