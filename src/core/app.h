#pragma once
// The application handle that every command and task receives, and AppState, the
// only shared mutable data of the core.
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include "platform/stop.h"

#include "core/config.h"
#include "core/interruption_record.h"
#include "core/locked.h"
#include "core/recent_events.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "platform/child_record.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "platform/watched_process.h"

namespace quorvel {

// What a command answers: a JSON value, or the German error text the page shows.
using CommandResult = std::expected<Json, std::string>;

// The answer to a request that the application's quit kept from running.
inline CommandResult refused_at_quit(std::string_view command) {
  return std::unexpected("Befehl `" + std::string(command) + "` nicht ausgeführt: die Anwendung wird beendet");
}

// Sending end of the bridge supervisor's one-shot stop signal. Destroying it without
// sending counts as sending, so a lost handle can never leave a task running unseen.
class StopHandle {
 public:
  explicit StopHandle(StopSource source) : source_(std::move(source)) {}
  StopHandle(StopHandle&&) noexcept = default;
  StopHandle& operator=(StopHandle&& other) noexcept {
    if (this != &other) {
      send();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~StopHandle() { send(); }
  void send() {
    if (source_.stop_possible()) source_.request_stop();
  }
  // Whether this handle signals `source` (a task recognises its own handle).
  bool signals(const StopSource& source) const noexcept { return source_ == source; }

 private:
  StopSource source_;
};

struct AppState {
  explicit AppState(Config initial) : config(std::move(initial)) {}
  explicit AppState(LoadedConfig loaded) : config(std::move(loaded.config)), unread_secrets(loaded.unread) {}
  Locked<Config> config;
  Locked<UnreadSecrets> unread_secrets;
  Locked<std::optional<StopHandle>> bridge_stop;
  Locked<std::optional<WatchedProcess>> mediamtx_child;  // the local RTMP ingest server
};

class App {
 public:
  static constexpr std::chrono::milliseconds kDefaultTick{1000};

  App(Shell& shell, CredentialStore& credentials,
      std::chrono::milliseconds tick = kDefaultTick)
      : shell_(shell), credentials_(credentials), tick_(tick), children_(child_record_file(shell)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Every event of the core goes out through this one: with the interruption record on,
  // the record sees each first; then the seam, which keeps the newest status and meter
  // payloads, hands it to the shell.
  Shell& shell() { return record_ ? static_cast<Shell&>(*record_) : static_cast<Shell&>(shell_); }
  RecentEvidence recent_evidence() const { return shell_.evidence(); }
  // The children this run has started and not reaped (SpawnOptions::record).
  ChildRecord& children() { return children_; }

  // Turns the interruption record on (the application's shells do; most tests leave
  // it off). Call before any task runs: the shell in use is read without a lock.
  void keep_interruptions() {
    if (!record_) record_ = std::make_unique<InterruptionRecord>(shell_, runtime_);
  }
  // nullptr while the record is off.
  InterruptionRecord* interruptions() { return record_.get(); }
  CredentialStore& credentials() { return credentials_; }
  Runtime& runtime() { return runtime_; }
  // The supervisor's wait unit; one second except in the headless test tool.
  std::chrono::milliseconds tick() const { return tick_; }

  // Held by a bridge run from its start to its end: a run started while the previous
  // one is still in its end sequence waits, so two forwarders never run at once.
  std::mutex& bridge_run_lock() { return bridge_run_lock_; }

  // Registered by the set-up step before any command runs. A quit may ask from
  // another thread whether it has been.
  void register_state(std::unique_ptr<AppState> state) {
    state_ = std::move(state);
    state_registered_.store(state_ != nullptr, std::memory_order_release);
  }
  AppState& state() { return *state_; }
  bool has_state() const { return state_registered_.load(std::memory_order_acquire); }

 private:
  static std::optional<std::filesystem::path> child_record_file(Shell& shell) {
    auto dir = shell.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / ChildRecord::kFileName;
  }

  RecordingSeam shell_;
  CredentialStore& credentials_;
  std::chrono::milliseconds tick_;
  ChildRecord children_;  // outlives every process handle in the state and the tasks
  std::unique_ptr<AppState> state_;
  std::atomic<bool> state_registered_{false};
  std::mutex bridge_run_lock_;
  std::unique_ptr<InterruptionRecord> record_;
  Runtime runtime_;  // last member: its tasks end before the rest is destroyed
};

}  // namespace quorvel
