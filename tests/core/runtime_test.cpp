// The task run time's ordered lane: one item at a time, in the order queued, never on
// the caller's thread; at quit, the item running ends and every item still waiting is
// answered through its refusal instead of running.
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
  std::promise<void> last;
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
      if (i == 49) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  runtime.shutdown();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

TEST(RuntimeLane, CallerReturnsAtOnceWhileAnItemWaits) {
  Runtime runtime;
  std::promise<void> release, first_started;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  const auto before = std::chrono::steady_clock::now();
  runtime.enqueue([released, &first_started] {
    first_started.set_value();
    released.wait();
  });
  runtime.enqueue([&] { second_ran = true; });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "enqueue waited for the work";
  ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_ran) << "the second item overtook the first";
  release.set_value();
  ASSERT_TRUE([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
      if (second_ran) return true;
    }
    return false;
  }()) << "the second item never ran";
  runtime.shutdown();
}

// Quit while an item waits on something slow (the keyring): begin_quit returns at once,
// the items behind it are refused in their order and never run, what is queued after
// is refused at once, and shutdown waits for the running item only.
TEST(RuntimeLane, QuitRefusesWaitingItemsAndWaitsOnlyForTheRunningOne) {
  Runtime runtime;
  std::promise<void> release, first_started;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  std::atomic<int> later_ran{0};
  std::mutex mutex;
  std::vector<int> refused;
  runtime.enqueue([&, released] {
    first_started.set_value();
    released.wait();
    first_done = true;
  });
  for (int i = 1; i <= 3; ++i) {
    runtime.enqueue([&] { ++later_ran; },
                    [&, i] {
                      std::lock_guard lock(mutex);
                      refused.push_back(i);
                    });
  }
  ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);

  runtime.begin_quit();  // returns although the first item still waits
  EXPECT_FALSE(first_done);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(refused, (std::vector<int>{1, 2, 3}));
  }
  runtime.enqueue([&] { ++later_ran; },
                  [&] {
                    std::lock_guard lock(mutex);
                    refused.push_back(4);
                  });
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(refused, (std::vector<int>{1, 2, 3, 4})) << "queued after the quit began";
  }
  EXPECT_FALSE(runtime.spawn([&](StopToken) { ++later_ran; })) << "no task starts once quit began";
  EXPECT_FALSE(runtime.unless_quitting([&] { ++later_ran; }));

  runtime.join_tasks();  // the lane is not among them
  EXPECT_FALSE(first_done);
  release.set_value();
  runtime.shutdown();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(later_ran, 0);
}

// A task is told to stop at begin_quit and joined by join_tasks.
TEST(RuntimeTasks, QuitStopsAndJoinsThemWithoutTheLane) {
  Runtime runtime;
  std::atomic<bool> task_ended{false};
  ASSERT_TRUE(runtime.spawn([&](StopToken stop) {
    stop.sleep_for(60s);
    task_ended = true;
  }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime.enqueue([released] { released.wait(); });
  runtime.begin_quit();
  runtime.join_tasks();
  EXPECT_TRUE(task_ended);
  release.set_value();
  runtime.shutdown();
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
