#pragma once
// Connections a stall made the supervisor reset while the ingest could not be reached:
// the reset may never have arrived, and an ingest that still holds such a connection
// refuses every new forwarder ("Already publishing") until its own time-out. The
// clearer knocks from each one's old local end (platform/tcp_knock.h) every
// kKnockEvery until the ingest's TCP answers, which ends what it still held, or until
// kKnockFor has passed or our old end turns out to be still there (its own packets end
// the ingest's side then). One thread, for the bridge run.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/relay_meter.h"
#include "platform/stop.h"
#include "platform/tcp_knock.h"

namespace quorvel {

inline constexpr std::chrono::milliseconds kKnockEvery{1000};
// An ingest lets a dead publisher go after a few minutes at the latest (nginx-rtmp:
// its read time-out or a missed ping).
inline constexpr std::chrono::milliseconds kKnockFor{std::chrono::minutes(3)};

// One knock (default: knock_from; tests give their own).
using Knock = std::function<std::expected<KnockAnswer, std::string>(
    std::string_view local, std::string_view peer, std::chrono::milliseconds wait, const StopToken& stop)>;

class DeadConnectionClearer {
 public:
  // Runs on the clearer's thread once the ingest answered a knock; it only signals.
  using OnAnswered = std::function<void(const ConnectionEnds&)>;

  explicit DeadConnectionClearer(OnAnswered on_answered, std::chrono::milliseconds every = kKnockEvery,
                                 std::chrono::milliseconds knock_for = kKnockFor, Knock knock = {});
  DeadConnectionClearer(const DeadConnectionClearer&) = delete;
  DeadConnectionClearer& operator=(const DeadConnectionClearer&) = delete;
  // Stops and joins: no signal comes after it returns.
  ~DeadConnectionClearer();

  // Knocks for `ends` from now on (again for kKnockFor if it was already knocked for).
  void clear(const ConnectionEnds& ends);
  // How many connections are still knocked for (tests).
  std::size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    ConnectionEnds ends;
    Clock::time_point until;
  };
  void run(const StopToken& stop);

  OnAnswered on_answered_;
  Knock knock_;
  const std::chrono::milliseconds every_;
  const std::chrono::milliseconds for_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Pending> pending_;  // under mutex_; knocked in turn
  JoiningThread thread_;          // last: starts once the rest exists
};

}  // namespace quorvel
