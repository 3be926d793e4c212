#pragma once
// When each event of a recording shell was emitted, and what a probe (the dashboard's
// poll count, say) read at that moment: for tests about how events are spaced.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorvel::test {

class EventTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  struct Stamp {
    std::string event;  // as `describe` renders it
    Clock::time_point at;
    size_t probe;  // what `probe` returned right before the event was recorded
  };

  // Stamps every event `shell` emits from now on (it replaces the shell's hook).
  static std::shared_ptr<EventTimeline> attach(RecordingShell& shell, std::function<size_t()> probe = {}) {
    auto timeline = std::shared_ptr<EventTimeline>(new EventTimeline());
    shell.set_before_emit([timeline, probe = std::move(probe)](const RecordedEvent& e) {
      timeline->add({describe(e), Clock::now(), probe ? probe() : 0});
    });
    return timeline;
  }

  // The stamps whose event satisfies `wanted`, in order.
  std::vector<Stamp> of(const std::function<bool(const std::string&)>& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<Stamp> out;
    for (const auto& s : stamps_) {
      if (wanted(s.event)) out.push_back(s);
    }
    return out;
  }

 private:
  EventTimeline() = default;
  void add(Stamp s) {
    std::lock_guard lock(mutex_);
    stamps_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<Stamp> stamps_;
};

}  // namespace quorvel::test
