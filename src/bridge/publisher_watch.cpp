/*
 * Turns the receive counters of the local port into one answer, publisher or none, on a thread
 * that the constructor starts as its last step. run() compares each reading with the one before,
 * stores the answer under the mutex for publisher_present(), and calls on_appeared_ with the lock
 * released. The destructor sets stopping_, wakes the wait and joins, so the callback must not
 * destroy the watch: the thread would then join itself.
 */
#include "bridge/publisher_watch.h"

#include <exception>
#include <utility>

#include "bridge/relay_meter.h"

namespace quorvel {

PublisherWatch::PublisherWatch(std::string local_rtmp, OnAppeared on_appeared, ServerSideReader reader,
                               std::chrono::milliseconds every)
    : local_rtmp_(std::move(local_rtmp)),
      on_appeared_(std::move(on_appeared)),
      reader_(reader ? std::move(reader) : ServerSideReader(read_tcp_connections_on_port)),
      every_(every),
      thread_([this] { run(); }) {}

PublisherWatch::~PublisherWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<bool> PublisherWatch::publisher_present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

void PublisherWatch::run() {
  try {
    const int port = endpoint_of(local_rtmp_).port;
    if (port <= 0 || port > 65535) return;  // never known
    std::map<std::string, std::uint64_t> received;  // by both ends
    bool was_present = false;
    const auto started = std::chrono::steady_clock::now();
    for (long n = 0;; ++n) {
      {
        std::unique_lock lock(mutex_);
        // For n = 0 the deadline has already come, so the first reading is immediate. The wait
        // returns the predicate, so true means a stop.
        if (wake_.wait_until(lock, started + n * every_, [this] { return stopping_; })) return;
      }
      const auto connections = reader_(static_cast<std::uint16_t>(port));
      std::optional<bool> present;
      if (connections) {
        std::map<std::string, std::uint64_t> now;
        bool carries = false;
        for (const auto& c : *connections) {
          const std::string key = c.local + "|" + c.peer;
          const auto before = received.find(key);
          const std::uint64_t got = c.bytes_received & 0xFFFF'FFFFULL;
          if (before == received.end()) {
            carries = carries || got >= kPublisherFirstBytes;
          } else {
            // The mask keeps the step right across a wrap at 2^32: from 4294967000 to 5000 it is
            // 5296.
            carries = carries || ((got - before->second) & 0xFFFF'FFFFULL) >= kPublisherBytesPerReading;
          }
          now[key] = got;
        }
        // Replacing the whole map drops closed connections, so a reused pair of ends counts as
        // first seen.
        received = std::move(now);
        present = carries;
      }
      bool appeared = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        present_ = present;
      }
      // A failed reading leaves was_present as it was, so present, unreadable, present does not
      // signal twice.
      if (present) {
        appeared = *present && !was_present;
        was_present = *present;
      }
      if (appeared && on_appeared_) on_appeared_();
    }
  } catch (const std::exception&) {
    // A watch that fails (out of memory) stops watching; the retry pause still holds.
  }
}

}  // namespace quorvel
