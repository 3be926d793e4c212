#pragma once
// What the other threads of a bridge run tell its supervisor, and the inbox they post
// it to: the forwarder's watcher and reader, the meter, the publisher probe and the
// dashboard's worker only post; the supervisor's own thread acts, so the events of a
// run keep one order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

#include "bridge/ffmpeg_lines.h"
#include "bridge/relay_meter.h"
#include "dashboard/dashboard_api.h"
#include "dashboard/instance_control.h"
#include "platform/stop.h"

namespace quorvel {

// Messages to the supervisor's thread. Signals about a forwarder carry its number, so one
// about a forwarder replaced meanwhile is recognised and dropped.
namespace bridge_run {

struct ForwarderEnded { std::uint64_t forwarder; };
struct ForwarderStalled { std::uint64_t forwarder; };
struct ForwarderStuckConnecting { std::uint64_t forwarder; };
struct FfmpegSaid { std::uint64_t forwarder; FfmpegLineFault fault; };
struct PublisherAppeared {};
// The ingest's TCP answered a knock from the old end of a connection reset in a stall.
struct IngestAnswered { ConnectionEnds ends; };
struct PollDone { PollOutcome outcome; };
struct ProgressDone { std::optional<VastaiProgress> progress; };
struct HttpThrew { std::exception_ptr error; };
using Message = std::variant<ForwarderEnded, ForwarderStalled, ForwarderStuckConnecting, FfmpegSaid,
                             PublisherAppeared, IngestAnswered, PollDone, ProgressDone, HttpThrew>;

// The supervisor's inbox.
class Inbox {
 public:
  explicit Inbox(StopToken stop) : stop_(std::move(stop)) {}

  // Any thread.
  void post(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    ready_.notify_all();
  }

  // The next message; nullopt once `until` has passed or the run's stop came.
  std::optional<Message> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, until, [&] { return stop_.stop_requested() || !queue_.empty(); });
    if (stop_.stop_requested() || queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  void stop_requested() {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  StopToken stop_;
  // Last: it may run at once, and then everything above must exist.
  StopCallback on_stop_{stop_, [this] { stop_requested(); }};
};

}  // namespace bridge_run
}  // namespace quorvel
