#include "bridge/supervisor.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bridge/forwarder.h"
#include "bridge/meter_sampler.h"
#include "bridge/relay_meter.h"
#include "bridge/retry_pause.h"
#include "core/events.h"
#include "dashboard/dashboard_api.h"
#include "dashboard/instance_control.h"
#include "platform/http.h"
#include "platform/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kWaiting = "Warte auf Vast.ai...";

void log(App& app, std::string_view level, std::string msg) { emit_log(app, level, std::move(msg)); }

// What this cycle's poll reports as the ready ingest URL, with its log line.
std::optional<std::string> target_of(App& app, const PollOutcome& outcome) {
  if (const auto* none = std::get_if<PollNoResponse>(&outcome)) {
    log(app, "warn", fmt::format("Dashboard-Verbindung: {}", none->error));
    return std::nullopt;
  }
  if (const auto* status = std::get_if<PollStatus>(&outcome)) {
    if (status->status == 401) {
      log(app, "error", "Bridge-Token abgelehnt (401)");
    } else if (status->status != 404) {
      log(app, "warn", fmt::format("Dashboard {}", status_text(status->status)));
    }
    return std::nullopt;
  }
  const auto* info = std::get_if<InstanceInfo>(&outcome);
  if (info == nullptr || info->state != "ready" || !info->rtmp_url) return std::nullopt;
  // The URL becomes the last argument of a program that writes to it: a file path or
  // an option ("-…") must never get there.
  if (!is_ingest_url(*info->rtmp_url)) {
    log(app, "error", fmt::format("Ungültige Ingest-URL vom Dashboard (keine rtmp://- oder "
                                  "rtmps://-URL): {}",
                                  *info->rtmp_url));
    return std::nullopt;
  }
  return info->rtmp_url;
}

// Why a poll got no usable answer from the dashboard itself: none at all (time-out, no
// connection, TLS) or a failure on its side (5xx). nullopt for every real answer.
std::optional<std::string> unanswered(const PollOutcome& outcome) {
  if (const auto* none = std::get_if<PollNoResponse>(&outcome)) return none->error;
  if (const auto* status = std::get_if<PollStatus>(&outcome); status && status->status >= 500 && status->status <= 599) {
    return status_text(status->status);
  }
  return std::nullopt;
}

// The supervisor's wait for one tick, cut short by the run's stop or by the forwarder's
// own end. The end is only signalled here by the forwarder's watching thread; the
// supervisor's own thread acts on it, so the events of a run keep one order.
class TickWait {
 public:
  enum class Woken { Elapsed, Stop, ForwarderEnded, ForwarderStalled };

  explicit TickWait(StopToken stop) : stop_(std::move(stop)) {}

  Woken wait(std::chrono::milliseconds tick) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, tick, [&] { return stop_.stop_requested() || ended_ || stalled_; });
    if (stop_.stop_requested()) return Woken::Stop;
    if (std::exchange(ended_, false)) return Woken::ForwarderEnded;
    if (std::exchange(stalled_, false)) return Woken::ForwarderStalled;
    return Woken::Elapsed;
  }

  // Any thread.
  void forwarder_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    woken_.notify_all();
  }

  // Any thread: the relay meter saw the forwarder stall.
  void forwarder_stalled() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
    woken_.notify_all();
  }

 private:
  void stop_requested() {
    std::lock_guard lock(mutex_);
    woken_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  bool stalled_ = false;
  StopToken stop_;
  // Last: it may run at once, and then everything above must exist.
  StopCallback on_stop_{stop_, [this] { stop_requested(); }};
};

// The task's own variables; nothing else can see them.
class BridgeRun {
 public:
  BridgeRun(App& app, Config cfg, StopToken stop, RelayMeterOptions meter)
      : app_(app), cfg_(std::move(cfg)), stop_(stop), wait_(std::make_shared<TickWait>(stop)),
        meter_options_(std::move(meter)) {}

  // Returns when a stop has been noticed.
  void cycles(HttpClient& client) {
    for (;;) {
      if (stop_.stop_requested()) return;
      const PollOutcome outcome = poll_instance_info(client, cfg_, stop_);
      // A poll cut short by the stop is no dashboard failure: end without a word.
      if (stop_.stop_requested()) return;
      // A forwarder this poll found ended is replaced after the pause, not a cycle later;
      // a failed poll that kept a flowing relay is repeated after the pause too.
      const std::optional<int> pause = act(outcome);
      fetch_and_emit_vastai_progress(client, cfg_, app_, stop_);
      int last_tick = pause ? std::min(*pause, kTicksPerCycle) : kTicksPerCycle;
      for (int tick = 1; tick <= last_tick; ++tick) {
        const TickWait::Woken woken = wait_->wait(app_.tick());
        if (woken == TickWait::Woken::Stop) return;
        if (woken == TickWait::Woken::ForwarderEnded) {
          // The wait is cut short: the next poll comes after the pause (never later
          // than the cycle's own). The interrupted tick begins anew.
          if (const std::optional<int> p = forwarder_end_signalled()) {
            last_tick = std::min(tick - 1 + *p, kTicksPerCycle);
          }
          --tick;
          continue;
        }
        if (woken == TickWait::Woken::ForwarderStalled) {
          if (const std::optional<int> p = forwarder_stall_signalled()) {
            last_tick = std::min(tick - 1 + *p, kTicksPerCycle);
          }
          --tick;
          continue;
        }
        if (tick % kProgressEveryTicks == 0 && tick < kTicksPerCycle) {
          fetch_and_emit_vastai_progress(client, cfg_, app_, stop_);
        }
      }
    }
  }

  void stop_forwarder() {
    // The meter first: none of its events may come after the status that follows.
    meter_.reset();
    if (!forwarder_) return;
    if (std::chrono::steady_clock::now() - started_at_ >= kSteadyRunTicks * app_.tick()) {
      pause_.ran_steadily();
    }
    forwarder_->stop();
    forwarder_.reset();
  }

 private:
  // Returns the pause before the next poll: after a forwarder found ended, or after a
  // failed poll that kept a flowing relay.
  std::optional<int> act(const PollOutcome& outcome) {
    if (const std::optional<std::string> reason = unanswered(outcome)) {
      // The dashboard did not answer (or failed inside), but the ingest demonstrably
      // takes the stream: stopping would cost the programme for nothing. Only a few
      // times in a row, so a dashboard that is gone for good still ends the relay.
      if (forwarder_ && meter_ && meter_->acked_within(kFlowingWithin) &&
          kept_failures_ + 1 < kUnansweredPollsToStop) {
        ++kept_failures_;
        log(app_, "warn", fmt::format("Dashboard nicht erreichbar ({}) — Stream läuft weiter", *reason));
        return kUnansweredPollRetryTicks;
      }
    }
    kept_failures_ = 0;
    return act(target_of(app_, outcome));
  }

  std::optional<int> act(const std::optional<std::string>& target) {
    if (!target) {
      if (!forwarder_) {
        // "Wiederverbinden..." promised a new forwarder, which will not come now.
        if (reconnecting_) {
          reconnecting_ = false;
          emit_status(app_, BridgeState::Polling, kWaiting, std::nullopt);
        }
        return std::nullopt;
      }
      stop_forwarder();
      log(app_, "warn", "Vast.ai nicht ready — stoppe ffmpeg");
      emit_status(app_, BridgeState::Polling, kWaiting, std::nullopt);
      current_url_.reset();
      return std::nullopt;
    }
    if (!current_url_ || *current_url_ != *target) {
      if (forwarder_) {
        stop_forwarder();  // reaped before the new one starts: a second publisher is refused
        log(app_, "info", "Vast.ai-URL gewechselt — restart ffmpeg");
      }
      start_forwarder(*target);
      return std::nullopt;
    }
    if (!forwarder_) {
      start_forwarder(*target);
      return std::nullopt;
    }
    return check_ended();
  }

  // The watching thread said the forwarder ended. A signal about a forwarder stopped
  // on purpose meanwhile finds none, or a new one still running: nothing to do.
  std::optional<int> forwarder_end_signalled() {
    if (!forwarder_) return std::nullopt;
    return check_ended();
  }

  // The meter said the relay stalled. A signal about a forwarder replaced meanwhile
  // finds a meter that has not stalled: nothing to do.
  std::optional<int> forwarder_stall_signalled() {
    if (!forwarder_ || !meter_ || !meter_->stalled()) return std::nullopt;
    log(app_, "warn",
        fmt::format("ffmpeg hängt: seit {} s kommt beim Ingest nichts an — Neustart", kRelayStallAfter.count()));
    stop_forwarder();
    // From here it is a forwarder that ended, one ended by our SIGKILL.
    return report_ended(ExitStatus{.code = std::nullopt, .signal = SIGKILL});
  }

  std::optional<int> check_ended() {
    auto status = forwarder_->try_wait();
    if (!status) {
      // The system cannot tell: kill and reap it rather than leave it unwatched; the
      // next cycle starts a new one.
      stop_forwarder();
      current_url_.reset();
      return std::nullopt;
    }
    if (!status->has_value()) return std::nullopt;  // still running
    // Released first, so ffmpeg's last lines come before the line about its end.
    stop_forwarder();
    return report_ended(**status);
  }

  int report_ended(const ExitStatus& status) {
    log(app_, "warn", fmt::format("ffmpeg beendet (rc={})", render_exit(status)));
    current_url_.reset();
    emit_status(app_, BridgeState::Polling, "Wiederverbinden...", std::nullopt);
    reconnecting_ = true;
    return pause_.after_end();
  }

  void start_forwarder(const std::string& target) {
    auto started = spawn_ffmpeg(app_, cfg_, target, [wait = wait_] { wait->forwarder_ended(); });
    if (!started) {
      log(app_, "error", fmt::format("ffmpeg-Start: {}", started.error()));
      emit_status(app_, BridgeState::Error, fmt::format("ffmpeg-Fehler: {}", started.error()),
                  std::nullopt);
      reconnecting_ = false;
      return;
    }
    forwarder_ = std::move(*started);
    started_at_ = std::chrono::steady_clock::now();
    current_url_ = target;
    log(app_, "ok", fmt::format("ffmpeg → {}", target));
    emit_status(app_, BridgeState::Streaming, "Stream aktiv", target);
    reconnecting_ = false;
    kept_failures_ = 0;
    // After the status: the page clears the rate line at every status change.
    if (meter_options_.enabled) {
      meter_ = std::make_unique<MeterSampler>(
          app_, forwarder_->pid(), cfg_.local_rtmp, target,
          MeterSampler::Signals{.on_stall = [wait = wait_] { wait->forwarder_stalled(); }, .on_stuck_connecting = {}},
          meter_options_.reader);
    }
  }

  App& app_;
  const Config cfg_;
  StopToken stop_;
  // Shared with the forwarder's watching thread, which may still hold it briefly.
  std::shared_ptr<TickWait> wait_;
  const RelayMeterOptions meter_options_;
  RetryPause pause_;
  std::unique_ptr<Forwarder> forwarder_;
  // Lives exactly as long as `forwarder_` (stopped first).
  std::unique_ptr<MeterSampler> meter_;
  // "Wiederverbinden..." is the status the page shows.
  bool reconnecting_ = false;
  // Unanswered polls in a row that kept a flowing relay.
  int kept_failures_ = 0;
  std::chrono::steady_clock::time_point started_at_{};
  std::optional<std::string> current_url_;
};

// Empties the stop-handle slot when it still holds this run's handle; another run's
// handle is left alone and not signalled.
class ReleaseOwnHandle {
 public:
  ReleaseOwnHandle(App& app, const StopSource& own) : app_(app), own_(own) {}
  ReleaseOwnHandle(const ReleaseOwnHandle&) = delete;
  ReleaseOwnHandle& operator=(const ReleaseOwnHandle&) = delete;
  ~ReleaseOwnHandle() {
    std::optional<StopHandle> mine = app_.state().bridge_stop.with([this](auto& slot) {
      std::optional<StopHandle> taken;
      if (slot && slot->signals(own_)) taken = std::exchange(slot, std::nullopt);
      return taken;
    });
    // Dropped outside the lock; it signals this run, which is ending anyway.
    mine.reset();
  }

 private:
  App& app_;
  const StopSource& own_;
};

void end_sequence(App& app, BridgeRun& run) {
  log(app, "info", "Beende Bridge...");
  run.stop_forwarder();
  emit_status(app, BridgeState::Stopped, "Beendet", std::nullopt);
  log(app, "info", "Bridge beendet");
}

}  // namespace

bool is_ingest_url(std::string_view url) {
  return url.starts_with("rtmp://") || url.starts_with("rtmps://");
}

std::string render_exit(const ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  if (status.signal) return fmt::format("–, Signal {}", *status.signal);
  return "–";
}

void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit) {
  run_bridge_loop(app, std::move(cfg), std::move(own), std::move(quit),
                  [&app](std::chrono::milliseconds timeout) {
                    return HttpClient::create(dashboard_client_options(app, timeout));
                  });
}

void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit,
                     const HttpClientFactory& make_client) {
  run_bridge_loop(app, std::move(cfg), std::move(own), std::move(quit), make_client, RelayMeterOptions{});
}

void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit, const HttpClientFactory& make_client,
                     const RelayMeterOptions& meter) {
  // One run at a time (the application has one App). stop_bridge empties the handle
  // before the old run has ended, so start_bridge can start a new run while the old
  // one still owns a live forwarder; the new run begins only once the old one has
  // killed and reaped it and ended. The old run has been signalled, so that is soon.
  std::lock_guard only_run(app.bridge_run_lock());
  // Quitting the application stops this run like stop_bridge does.
  StopCallback on_quit(quit, [&own] { own.request_stop(); });
  BridgeRun run(app, std::move(cfg), own.get_token(), meter);
  {
    // However the run ends (stopped, no client, an exception), its handle leaves the
    // slot before Stopped reaches the page, so the connect button works again.
    const ReleaseOwnHandle release(app, own);
    log(app, "info", "Bridge gestartet");
    emit_status(app, BridgeState::Polling, kWaiting, std::nullopt);

    auto client = make_client(kBridgeHttpTimeout);
    if (!client) {
      log(app, "error", fmt::format("HTTP-Client init: {}", client.error()));
      emit_status(app, BridgeState::Error, "HTTP-Client-Fehler", std::nullopt);
    } else {
      try {
        run.cycles(**client);
      } catch (const std::exception& e) {
        // Nothing in a cycle is meant to throw; should it, the run still ends cleanly
        // (forwarder reaped, Stopped shown) instead of taking the application down.
        log(app, "error", fmt::format("Bridge-Fehler: {}", e.what()));
      }
    }
  }
  end_sequence(app, run);
}

CommandResult start_bridge(App& app) {
  Config cfg = app.state().config.copy();
  if (is_blank(cfg.local_rtmp)) {
    return std::unexpected(std::string("Bitte zuerst lokale RTMP-URL einstellen."));
  }
  StopSource own;
  const bool registered = app.state().bridge_stop.with([&own](std::optional<StopHandle>& slot) {
    if (slot) return false;
    slot.emplace(own);
    return true;
  });
  if (!registered) return std::unexpected(std::string("Bridge läuft bereits."));
  const bool started = app.runtime().spawn([&app, cfg = std::move(cfg), own](StopToken quit) mutable {
    run_bridge_loop(app, std::move(cfg), std::move(own), std::move(quit));
  });
  if (!started) {
    // The application is quitting: no run, so no handle of one.
    std::optional<StopHandle> mine = app.state().bridge_stop.with([&own](std::optional<StopHandle>& slot) {
      return slot && slot->signals(own) ? std::exchange(slot, std::nullopt) : std::nullopt;
    });
    return refused_at_quit("start_bridge");
  }
  return Json(nullptr);
}

CommandResult stop_bridge(App& app) {
  std::optional<StopHandle> handle = app.state().bridge_stop.with(
      [](std::optional<StopHandle>& slot) { return std::exchange(slot, std::nullopt); });
  if (!handle) return std::unexpected(std::string("Bridge läuft nicht."));
  // Logged before the signal goes out: the task wakes at once and its "Beende
  // Bridge..." must come after this line.
  log(app, "info", "Stop angefordert");
  handle->send();
  return Json(nullptr);
}

void request_bridge_stop_for_quit(App& app) {
  auto handle = app.state().bridge_stop.with(
      [](std::optional<StopHandle>& slot) { return std::exchange(slot, std::nullopt); });
  if (handle) handle->send();
}

}  // namespace quorvel
