#pragma once
// The interruption record of the application run: the observer that every event of
// the core passes on its way to the shell. It feeds the decision (interruptions.h),
// emits "interruption" and raises the alerts through the shell, and keeps what the
// report's last section lists.
//
// It lives in the application handle, not in AppState: it is no state of a command
// but of the event channel, which every task already holds. Its one lock is held only
// while the decision runs (no I/O, no wait, no other lock); the shell is called after
// it is released. The supervisor never reaches it but through the events it emits.
#include <functional>
#include <mutex>

#include "core/interruptions.h"
#include "core/shell.h"

namespace quorvel {

class Runtime;

class InterruptionRecord final : public Shell {
 public:
  // `clock` stands in for the real time in tests.
  InterruptionRecord(Shell& shell, Runtime& runtime, std::function<Moment()> clock = &Moment::now)
      : shell_(shell), runtime_(runtime), clock_(std::move(clock)) {}

  void emit(std::string_view event, const Json& payload) noexcept override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return shell_.app_config_dir();
  }
  void notify(std::string_view title, std::string_view body) noexcept override { shell_.notify(title, body); }
  void request_attention() noexcept override { shell_.request_attention(); }

  // A copy for the report, as of now.
  TransmissionRecord snapshot();

 private:
  void carry_out(const InterruptionEffects& effects) noexcept;
  // While an interruption is open, a task looks at its deadlines a few times a second:
  // the alert must come even when no event does.
  void watch();

  Shell& shell_;
  Runtime& runtime_;
  std::function<Moment()> clock_;
  std::mutex mutex_;
  InterruptionTracker tracker_;  // under mutex_
  bool watching_ = false;        // under mutex_
};

}  // namespace quorvel
