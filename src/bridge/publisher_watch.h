#pragma once
// Whether someone (OBS) publishes to the local RTMP server: the server's side of its
// connections on the local URL's port, read once a second on a thread of its own. The
// supervisor keeps one while no relay runs, so that a publisher's return starts the
// relay at once instead of after the retry pause.
#include <functional>
#include <optional>
#include <string>

namespace quorvel {

class PublisherWatch {
 public:
  // Runs on the watch's thread when a publisher appears; it only signals.
  using OnAppeared = std::function<void()>;

  PublisherWatch(std::string local_rtmp, OnAppeared on_appeared);
  PublisherWatch(const PublisherWatch&) = delete;
  PublisherWatch& operator=(const PublisherWatch&) = delete;
  // Stops and joins: no signal comes after it returns.
  ~PublisherWatch();

  // true / false when the server's connections tell; nullopt when they cannot be read.
  std::optional<bool> publisher_present() const;

 private:
  std::string local_rtmp_;
  OnAppeared on_appeared_;
};

}  // namespace quorvel
