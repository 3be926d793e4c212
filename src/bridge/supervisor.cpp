#include "bridge/supervisor.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "bridge/forwarder.h"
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

// The task's own variables; nothing else can see them.
class BridgeRun {
 public:
  BridgeRun(App& app, Config cfg, StopToken stop)
      : app_(app), cfg_(std::move(cfg)), stop_(std::move(stop)) {}

  // Returns when a stop has been noticed.
  void cycles(HttpClient& client) {
    for (;;) {
      if (stop_.stop_requested()) return;
      const PollOutcome outcome = poll_instance_info(client, cfg_, stop_);
      // A poll cut short by the stop is no dashboard failure: end without a word.
      if (stop_.stop_requested()) return;
      act(target_of(app_, outcome));
      fetch_and_emit_vastai_progress(client, cfg_, app_, stop_);
      for (int tick = 1; tick <= kTicksPerCycle; ++tick) {
        if (!wait_one_tick()) return;
        if (tick % kProgressEveryTicks == 0 && tick < kTicksPerCycle) {
          fetch_and_emit_vastai_progress(client, cfg_, app_, stop_);
        }
      }
    }
  }

  void stop_forwarder() {
    if (forwarder_) forwarder_->stop();
    forwarder_.reset();
  }

 private:
  // One tick; false as soon as a stop arrives (the wait wakes on it at once).
  bool wait_one_tick() {
    return stop_.sleep_for(app_.tick());
  }

  void act(const std::optional<std::string>& target) {
    if (!target) {
      if (!forwarder_) return;
      stop_forwarder();
      log(app_, "warn", "Vast.ai nicht ready — stoppe ffmpeg");
      emit_status(app_, BridgeState::Polling, kWaiting, std::nullopt);
      current_url_.reset();
      return;
    }
    if (!current_url_ || *current_url_ != *target) {
      if (forwarder_) {
        stop_forwarder();  // reaped before the new one starts: a second publisher is refused
        log(app_, "info", "Vast.ai-URL gewechselt — restart ffmpeg");
      }
      start_forwarder(*target);
      return;
    }
    if (!forwarder_) {
      start_forwarder(*target);
      return;
    }
    auto status = forwarder_->try_wait();
    if (!status) {
      // The system cannot tell: kill and reap it rather than leave it unwatched; the
      // next cycle starts a new one.
      stop_forwarder();
      current_url_.reset();
      return;
    }
    if (!status->has_value()) return;  // still running
    // Released first, so ffmpeg's last lines come before the line about its end.
    stop_forwarder();
    log(app_, "warn", fmt::format("ffmpeg beendet (rc={})", render_exit(**status)));
    current_url_.reset();
    emit_status(app_, BridgeState::Polling, "Wiederverbinden...", std::nullopt);
  }

  void start_forwarder(const std::string& target) {
    auto started = spawn_ffmpeg(app_, cfg_, target);
    if (!started) {
      log(app_, "error", fmt::format("ffmpeg-Start: {}", started.error()));
      emit_status(app_, BridgeState::Error, fmt::format("ffmpeg-Fehler: {}", started.error()),
                  std::nullopt);
      return;
    }
    forwarder_ = std::move(*started);
    current_url_ = target;
    log(app_, "ok", fmt::format("ffmpeg → {}", target));
    emit_status(app_, BridgeState::Streaming, "Stream aktiv", target);
  }

  App& app_;
  const Config cfg_;
  StopToken stop_;
  std::unique_ptr<Forwarder> forwarder_;
  std::optional<std::string> current_url_;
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
  // One run at a time (the application has one App). stop_bridge empties the handle
  // before the old run has ended, so start_bridge can start a new run while the old
  // one still owns a live forwarder; the new run begins only once the old one has
  // killed and reaped it and ended. The old run has been signalled, so that is soon.
  std::lock_guard only_run(app.bridge_run_lock());
  // Quitting the application stops this run like stop_bridge does.
  StopCallback on_quit(quit, [&own] { own.request_stop(); });
  BridgeRun run(app, std::move(cfg), own.get_token());

  log(app, "info", "Bridge gestartet");
  emit_status(app, BridgeState::Polling, kWaiting, std::nullopt);

  auto client = make_client(kBridgeHttpTimeout);
  if (!client) {
    log(app, "error", fmt::format("HTTP-Client init: {}", client.error()));
    emit_status(app, BridgeState::Error, "HTTP-Client-Fehler", std::nullopt);
    // Release this run's stop handle (only this run's) before Stopped reaches the
    // page, so its connect button can start the bridge again.
    std::optional<StopHandle> mine = app.state().bridge_stop.with([&own](auto& slot) {
      std::optional<StopHandle> taken;
      if (slot && slot->signals(own)) taken = std::exchange(slot, std::nullopt);
      return taken;
    });
    mine.reset();
    end_sequence(app, run);
    return;
  }
  try {
    run.cycles(**client);
  } catch (const std::exception& e) {
    // Nothing in a cycle is meant to throw; should it, the run still ends cleanly
    // (forwarder reaped, Stopped shown) instead of taking the application down.
    log(app, "error", fmt::format("Bridge-Fehler: {}", e.what()));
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
  app.runtime().spawn([&app, cfg = std::move(cfg), own](StopToken quit) mutable {
    run_bridge_loop(app, std::move(cfg), std::move(own), std::move(quit));
  });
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
