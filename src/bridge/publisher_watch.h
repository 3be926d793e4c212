#pragma once
// Whether someone (OBS) publishes to the local RTMP server: the server's side of its
// connections on the local URL's port (the system's table, whichever program serves
// the port), read once a second on a thread of its own. The supervisor keeps one while
// no relay runs, so that a publisher's return starts the relay at once instead of after
// the retry pause.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/meter_sampler.h"

namespace quorvel {

// A connection carries a publisher when it brought at least this much since the last
// reading, or, first seen, holds at least kPublisherFirstBytes: more than an RTMP
// handshake and its commands (about 4 kB), which a player sends too.
inline constexpr std::uint64_t kPublisherBytesPerReading = 4 * 1024;
inline constexpr std::uint64_t kPublisherFirstBytes = 8 * 1024;
inline constexpr std::chrono::milliseconds kPublisherWatchEvery{1000};

class PublisherWatch {
 public:
  // Runs on the watch's thread when a publisher appears (absent or not yet known
  // before, present now); it only signals.
  using OnAppeared = std::function<void()>;

  PublisherWatch(std::string local_rtmp, OnAppeared on_appeared, ServerSideReader reader = {},
                 std::chrono::milliseconds every = kPublisherWatchEvery);
  PublisherWatch(const PublisherWatch&) = delete;
  PublisherWatch& operator=(const PublisherWatch&) = delete;
  // Stops and joins: no signal comes after it returns.
  ~PublisherWatch();

  // true / false when the server's connections tell; nullopt when they cannot be read
  // (or not read yet).
  std::optional<bool> publisher_present() const;

 private:
  void run();

  const std::string local_rtmp_;
  OnAppeared on_appeared_;
  ServerSideReader reader_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<bool> present_;  // under mutex_
  std::thread thread_;           // last: starts once the rest exists
};

}  // namespace quorvel
