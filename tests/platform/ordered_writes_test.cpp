// One write per account at a time, in order, the newest of the waiting ones kept: a
// store whose writes wait until the test answers them, as the Keychain's wait on a
// person's answer to its prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ordered_writes.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

// Each write waits until `answer` lets it through (with the given result); what was
// written, in order, stays in `stored`.
class PromptingStore {
 public:
  std::expected<void, std::string> write(const std::string& account, const std::string& value) {
    std::unique_lock lock(mutex_);
    asked_.push_back(account + "=" + value);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !answers_.empty() && answers_.front().first == account; });
    auto result = answers_.front().second;
    answers_.pop_front();
    if (result) stored_.push_back(account + "=" + value);
    return result;
  }
  void answer(const std::string& account, std::expected<void, std::string> result = {}) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(account, std::move(result));
    cv_.notify_all();
  }
  // Waits (bounded) until `n` writes have reached the store.
  bool asked(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }
  std::vector<std::string> asked_list() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::expected<void, std::string>>> answers_;
  std::vector<std::string> asked_;
  std::vector<std::string> stored_;
};

struct Report {
  std::string account;
  bool ok;
  bool superseded;
};

class Reports {
 public:
  void add(Report r) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  std::vector<Report> list() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

struct Fixture {
  PromptingStore store;
  Reports reports;
  OrderedWrites writes{[this](const std::string& a, const std::string& v) { return store.write(a, v); }};
  Fixture() {
    writes.on_settled([this](const std::string& account, const std::expected<void, std::string>& result,
                             bool superseded, std::chrono::system_clock::time_point) {
      reports.add({account, result.has_value(), superseded});
    });
  }
};

TEST(OrderedWrites, AnsweredWithinTheBoundGivesTheStoresResult) {
  Fixture f;
  auto ok = std::async(std::launch::async, [&] { return f.writes.write("bridge_token", "a", 10s); });
  ASSERT_TRUE(f.store.asked(1));
  f.store.answer("bridge_token");
  EXPECT_TRUE(ok.get());
  auto refused = std::async(std::launch::async, [&] { return f.writes.write("bridge_token", "b", 10s); });
  ASSERT_TRUE(f.store.asked(2));
  f.store.answer("bridge_token", std::unexpected(std::string("Zugriff auf den Schlüsselbund abgelehnt")));
  EXPECT_EQ(refused.get(), std::unexpected(std::string("Zugriff auf den Schlüsselbund abgelehnt")));
  EXPECT_TRUE(f.reports.list().empty()) << "a caller that waited is not reported again";
}

// Three saves while the first one's prompt stays open: the second waits, the third
// replaces it; when the prompt is answered, the first value lands, then the third: the
// newest value is the one left, and the log is told about each in that order.
TEST(OrderedWrites, SavesBehindAnOpenPromptLandInOrderTheNewestLast) {
  Fixture f;
  EXPECT_EQ(f.writes.write("bridge_token", "old", 50ms), std::unexpected(std::string(OrderedWrites::kTimedOut)));
  ASSERT_TRUE(f.store.asked(1));
  EXPECT_EQ(f.writes.write("bridge_token", "middle", 50ms), std::unexpected(std::string(OrderedWrites::kTimedOut)));
  EXPECT_EQ(f.writes.write("bridge_token", "new", 50ms), std::unexpected(std::string(OrderedWrites::kTimedOut)));
  ASSERT_TRUE(f.reports.wait(1));
  EXPECT_EQ(f.store.asked_list(), std::vector<std::string>{"bridge_token=old"}) << "one write at a time";

  f.store.answer("bridge_token");  // the prompt of "old"
  f.store.answer("bridge_token");  // then the one of "new"
  ASSERT_TRUE(f.reports.wait(3));
  EXPECT_EQ(f.store.stored(), (std::vector<std::string>{"bridge_token=old", "bridge_token=new"}));
  const auto reports = f.reports.list();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].superseded) << "middle was replaced before it ran";
  EXPECT_FALSE(reports[0].ok);
  EXPECT_TRUE(reports[1].ok && !reports[1].superseded) << "old landed";
  EXPECT_TRUE(reports[2].ok && !reports[2].superseded) << "new landed last";
}

// A save that waits behind an open prompt gets its own result when it lands in time.
TEST(OrderedWrites, AWaitingWriteThatLandsInTimeAnswersItsCaller) {
  Fixture f;
  EXPECT_FALSE(f.writes.write("admin_pin", "1", 50ms));
  ASSERT_TRUE(f.store.asked(1));
  auto second = std::async(std::launch::async, [&] { return f.writes.write("admin_pin", "2", 10s); });
  f.store.answer("admin_pin");
  ASSERT_TRUE(f.store.asked(2));
  f.store.answer("admin_pin");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(f.store.stored(), (std::vector<std::string>{"admin_pin=1", "admin_pin=2"}));
  ASSERT_TRUE(f.reports.wait(1));
  EXPECT_EQ(f.reports.list().size(), 1u) << "only the first one's caller had stopped waiting";
}

TEST(OrderedWrites, AccountsDoNotWaitForEachOther) {
  Fixture f;
  EXPECT_FALSE(f.writes.write("bridge_token", "t", 50ms));
  ASSERT_TRUE(f.store.asked(1));
  auto pin = std::async(std::launch::async, [&] { return f.writes.write("admin_pin", "p", 10s); });
  ASSERT_TRUE(f.store.asked(2)) << "the PIN's write waited for the token's prompt";
  f.store.answer("admin_pin");
  EXPECT_TRUE(pin.get());
  f.store.answer("bridge_token");
  ASSERT_TRUE(f.reports.wait(1));
}

}  // namespace
}  // namespace quorvel
