#pragma once
// The newest "status-changed" and "relay-meter" payloads, kept in the core so that a
// command can answer from what the bridge last reported without asking the bridge:
// the supervisor and the meter go on emitting as they do, and nothing of theirs waits
// for a reader. Every event passes through here on its way to the window shell.
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/shell.h"

namespace quorvel {

struct RecentEvent {
  Json payload;
  std::chrono::steady_clock::time_point at;  // when it was emitted
};

struct RecentEvidence {
  std::optional<RecentEvent> status;  // last "status-changed"
  std::optional<RecentEvent> meter;   // last "relay-meter"
};

// A Shell that remembers the two payloads and hands every event on unchanged.
class RecordingSeam final : public Shell {
 public:
  explicit RecordingSeam(Shell& inner) : inner_(inner) {}

  void emit(std::string_view event, const Json& payload) noexcept override {
    if (event == "status-changed" || event == "relay-meter") {
      try {
        RecentEvent recent{payload, std::chrono::steady_clock::now()};
        std::lock_guard lock(mutex_);
        (event == "status-changed" ? evidence_.status : evidence_.meter) = std::move(recent);
      } catch (...) {
        // Out of memory while copying a payload: the page still gets the event.
      }
    }
    inner_.emit(event, payload);
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return inner_.app_config_dir();
  }
  // Everything else of the seam goes through unchanged.
  void notify(std::string_view title, std::string_view body) noexcept override { inner_.notify(title, body); }
  void request_attention() noexcept override { inner_.request_attention(); }

  RecentEvidence evidence() const {
    std::lock_guard lock(mutex_);
    return evidence_;
  }

 private:
  Shell& inner_;
  mutable std::mutex mutex_;
  RecentEvidence evidence_;
};

}  // namespace quorvel
