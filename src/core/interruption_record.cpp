#include "core/interruption_record.h"

#include <chrono>
#include <exception>

#include "core/events.h"
#include "core/runtime.h"

namespace quorvel {
namespace {

// Deadlines are seen this late at most; the alert's five seconds allow it.
constexpr std::chrono::milliseconds kWatchEvery{200};

}  // namespace

void InterruptionRecord::emit(std::string_view event, const Json& payload) noexcept {
  InterruptionEffects effects;
  bool start_watch = false;
  try {
    const Moment now = clock_();
    std::lock_guard lock(mutex_);
    effects = tracker_.observe(event, payload, now);
    if (tracker_.needs_ticks() && !watching_) start_watch = watching_ = true;
  } catch (const std::exception&) {
    // Out of memory in the decision: the event still goes out.
  }
  shell_.emit(event, payload);
  carry_out(effects);
  if (start_watch) {
    try {
      watch();
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      watching_ = false;  // the next event tries again
    }
  }
}

TransmissionRecord InterruptionRecord::snapshot() {
  const Moment now = clock_();
  std::lock_guard lock(mutex_);
  return tracker_.record(now);
}

void InterruptionRecord::carry_out(const InterruptionEffects& effects) noexcept {
  try {
    for (const Json& e : effects.events) shell_.emit(kInterruptionEvent, e);
    const std::string time = format_local_time(std::chrono::system_clock::now());
    for (const auto& [level, msg] : effects.logs) shell_.emit("log-line", to_json(LogLine{time, level, msg}));
    for (const auto& [title, body] : effects.notices) shell_.notify(title, body);
    if (effects.attention) shell_.request_attention();
  } catch (const std::exception&) {
    // Dropped like any event the shell cannot deliver.
  }
}

void InterruptionRecord::watch() {
  const bool started = runtime_.spawn([this](StopToken stop) {
    while (stop.sleep_for(kWatchEvery)) {
      InterruptionEffects effects;
      bool more = true;
      {
        const Moment now = clock_();
        std::lock_guard lock(mutex_);
        effects = tracker_.tick(now);
        more = tracker_.needs_ticks();
        if (!more) watching_ = false;
      }
      carry_out(effects);
      if (!more) return;
    }
  });
  if (!started) {
    std::lock_guard lock(mutex_);
    watching_ = false;  // quitting: no alert any more
  }
}

}  // namespace quorvel
