#include "bridge/supervisor.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bridge/dashboard_worker.h"
#include "bridge/dead_connection_clearer.h"
#include "bridge/ffmpeg_lines.h"
#include "bridge/forwarder.h"
#include "bridge/meter_sampler.h"
#include "bridge/publisher_watch.h"
#include "bridge/relay_cause.h"
#include "bridge/relay_meter.h"
#include "bridge/retry_pause.h"
#include "bridge/run_inbox.h"
#include "core/events.h"
#include "dashboard/dashboard_api.h"
#include "dashboard/instance_control.h"
#include "platform/http.h"
#include "platform/text.h"

namespace quorvel {
namespace {

using namespace bridge_run;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWaiting = "Warte auf Vast.ai...";
// After a stop because the dashboard gave no usable answer.
constexpr std::string_view kWaitingForDashboard = "Warte auf Dashboard...";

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

// Why a poll got no usable answer from the dashboard: none at all (time-out, no
// connection, TLS, DNS), a failure on its side (5xx, 429, any status that is no answer
// about the instance) or a 2xx whose body is no instance record (a maintenance or
// captive-portal page). nullopt for the real answers: a record, 401, 403, 404.
std::optional<std::string> unanswered(const PollOutcome& outcome) {
  if (const auto* none = std::get_if<PollNoResponse>(&outcome)) return none->error;
  if (const auto* status = std::get_if<PollStatus>(&outcome)) {
    if (status->status == 401 || status->status == 403 || status->status == 404) return std::nullopt;
    return status_text(status->status);
  }
  if (std::holds_alternative<PollBadBody>(outcome)) return std::string("Antwort ist kein Instanz-Datensatz");
  return std::nullopt;
}

// The application's own probe: PublisherWatch on the local server.
class WatchProbe final : public PublisherProbe {
 public:
  WatchProbe(const std::string& local_rtmp, std::function<void()> on_appeared)
      : watch_(local_rtmp, std::move(on_appeared)) {}
  std::optional<bool> publisher_present() const override { return watch_.publisher_present(); }

 private:
  PublisherWatch watch_;
};

// What the lines of one forwarder's ffmpeg said; written by its reader thread.
struct FfmpegNotes {
  std::mutex mutex;
  std::optional<FfmpegLineFault> last;
  std::set<FfmpegFault> explained;  // each fault's German line once per forwarder
};

// How often the supervisor looks at the meter and the probe for the diagnosis.
constexpr std::chrono::milliseconds kCauseRefresh{250};

// The task's own variables; nothing else can see them.
class BridgeRun {
 public:
  BridgeRun(App& app, Config cfg, StopToken stop, RelayMeterOptions meter)
      : app_(app), cfg_(std::move(cfg)), stop_(stop), inbox_(std::make_shared<Inbox>(stop)),
        meter_options_(std::move(meter)), stream_path_(local_stream_path(cfg_.local_rtmp)) {}

  // Returns when a stop has been noticed.
  void cycles(HttpClient& client) {
    HttpWorker http(client, cfg_, stop_, inbox_);
    http_ = &http;
    struct Forget {
      BridgeRun& run;
      ~Forget() { run.http_ = nullptr; }
    } forget{*this};
    start_probe();
    request_poll();
    for (;;) {
      if (stop_.stop_requested()) return;
      std::optional<Message> message = inbox_->next(next_deadline());
      // A request cut short by the stop is no dashboard failure: end without a word.
      if (stop_.stop_requested()) return;
      if (message) {
        std::visit([this](auto& m) { on(m); }, *message);
      } else {
        on_time();
      }
      refresh_cause();
    }
  }

  void stop_forwarder() {
    // The meter first: none of its events may come after the status that follows.
    meter_.reset();
    if (!forwarder_) return;
    if (Clock::now() - started_at_ >= kSteadyRunTicks * app_.tick()) pause_.ran_steadily();
    forwarder_->stop();
    forwarder_.reset();
  }

  // The end of the run: the probe goes, and the diagnosis is cleared before Stopped.
  void finish() {
    probe_.reset();
    shown_ = Cause{};
    emit_payload(shown_);
  }

 private:
  enum class Phase { Poll, ProgressAfterPoll, Ticking, ProgressInWait };

  // --- the cycle: poll, fetch, 30 ticks with a fetch after every fifth ----------------

  void request_poll() {
    phase_ = Phase::Poll;
    http_->submit(HttpWorker::Job::Poll);
  }

  void request_progress(Phase phase) {
    phase_ = phase;
    http_->submit(HttpWorker::Job::Progress);
  }

  Clock::time_point next_deadline() const {
    Clock::time_point at = Clock::now() + kCauseRefresh;
    if (phase_ == Phase::Ticking) at = std::min(at, tick_due_);
    if (direct_start_due_) at = std::min(at, *direct_start_due_);
    return at;
  }

  void on_time() {
    const auto now = Clock::now();
    if (direct_start_due_ && now >= *direct_start_due_) {
      direct_start_due_.reset();
      if (!forwarder_ && ready_target_) start_forwarder(*ready_target_);
    }
    if (phase_ == Phase::Ticking && now >= tick_due_) on_tick();
  }

  void on_tick() {
    ++tick_;
    if (tick_ % kProgressEveryTicks == 0 && tick_ < kTicksPerCycle) {
      request_progress(Phase::ProgressInWait);
      return;
    }
    if (tick_ >= last_tick_) {
      request_poll();
      return;
    }
    tick_due_ = Clock::now() + app_.tick();
  }

  void on(PollDone& done) {
    const std::optional<int> pause = act(done.outcome);
    last_tick_ = pause ? std::min(*pause, kTicksPerCycle) : kTicksPerCycle;
    request_progress(Phase::ProgressAfterPoll);
  }

  void on(ProgressDone& done) {
    if (done.progress) app_.shell().emit("vastai-progress", to_json(*done.progress));
    if (phase_ == Phase::ProgressAfterPoll) tick_ = 0;
    if (phase_ == Phase::ProgressInWait && tick_ >= last_tick_) {
      request_poll();
      return;
    }
    phase_ = Phase::Ticking;
    tick_due_ = Clock::now() + app_.tick();
  }

  void on(HttpThrew& threw) { std::rethrow_exception(threw.error); }

  // A forwarder found ended (or ended by us) asks for the next poll after `pause` ticks,
  // never later than the cycle's own. The tick under way begins anew.
  void shorten_wait(int pause) {
    switch (phase_) {
      case Phase::Ticking:
        last_tick_ = std::min(tick_ + pause, kTicksPerCycle);
        tick_due_ = Clock::now() + app_.tick();
        break;
      case Phase::ProgressInWait:
        last_tick_ = std::min(tick_ + pause, kTicksPerCycle);
        break;
      case Phase::ProgressAfterPoll:
        last_tick_ = std::min(last_tick_, pause);
        break;
      case Phase::Poll:
        break;  // its answer acts on the forwarder that is gone
    }
  }

  // --- the dashboard's answer -------------------------------------------------------

  // The ingest acknowledges data now: the instance demonstrably takes the stream.
  bool stream_taken() const {
    return forwarder_ && meter_ && meter_->state() != MeterState::Unknown && meter_->acked_within(kFlowingWithin);
  }

  // Returns the pause before the next poll.
  std::optional<int> act(const PollOutcome& outcome) {
    if (const std::optional<std::string> reason = unanswered(outcome)) {
      // No usable answer, but the ingest's acknowledgements show that the instance takes
      // the stream: the dashboard's silence says nothing about it, so the relay goes on
      // for as long as the silence lasts.
      if (stream_taken()) {
        if (!outage_since_) {
          outage_since_ = Clock::now();
          log(app_, "warn", fmt::format("Dashboard nicht erreichbar ({}) — Stream läuft weiter", *reason));
        }
        dashboard_cause_ = dashboard_silent();
        return kOutagePollTicks;
      }
      (void)target_of(app_, outcome);  // the line about the failed poll
      ready_target_.reset();
      dashboard_cause_ = dashboard_silent();
      if (forwarder_) {
        stop_forwarder();
        log(app_, "warn", "Dashboard nicht erreichbar — stoppe ffmpeg");
        emit_status(app_, BridgeState::Polling, kWaitingForDashboard, std::nullopt);
        current_url_.reset();
      } else if (reconnecting_) {
        reconnecting_ = false;
        emit_status(app_, BridgeState::Polling, kWaitingForDashboard, std::nullopt);
      }
      // An outage that kept the stream is still watched closely: its end starts the
      // relay again within a few seconds.
      return outage_since_ ? std::optional<int>(kOutagePollTicks) : std::nullopt;
    }
    if (outage_since_) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *outage_since_).count();
      log(app_, "info", fmt::format("Dashboard wieder erreichbar nach {} s", secs));
      outage_since_.reset();
    }
    const std::optional<std::string> target = target_of(app_, outcome);
    ready_target_ = target;
    dashboard_cause_.reset();
    if (!target) {
      const auto* status = std::get_if<PollStatus>(&outcome);
      const auto* info = std::get_if<InstanceInfo>(&outcome);
      if (status && (status->status == 401 || status->status == 403)) {
        dashboard_cause_ = Cause{"dashboard", "Dashboard lehnt das Bridge-Token ab"};
      } else if (info && info->state == "ready" && info->rtmp_url) {
        dashboard_cause_ = Cause{"dashboard", "Dashboard nennt keine gültige Ingest-URL"};
      } else {
        dashboard_cause_ = instance_not_ready();
      }
    }
    return act(target);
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

  // --- the relay's own signals ------------------------------------------------------

  void on(ForwarderEnded& m) {
    if (m.forwarder != forwarder_number_ || !forwarder_) return;  // stopped on purpose meanwhile
    if (const std::optional<int> pause = check_ended()) shorten_wait(*pause);
  }

  // The meter's signal is only a hint: it is asked again now, and acted on only while it
  // still has evidence of the stall (never on a meter that cannot see the relay).
  void on(ForwarderStalled& m) {
    if (m.forwarder != forwarder_number_ || !forwarder_ || !meter_ || !meter_->stalled() ||
        meter_->state() == MeterState::Unknown) {
      return;
    }
    log(app_, "warn",
        fmt::format("ffmpeg hängt: seit {} s kommt beim Ingest nichts an — Neustart", kRelayStallAfter.count()));
    relay_cause_ = publisher_absent() ? obs_silent(stream_path_) : ingest_takes_nothing();
    const std::optional<ConnectionEnds> ingest = meter_->ingest_connection();
    stop_forwarder();
    // Its reset may be lost on a broken path, and the ingest then holds it as its
    // publisher: knocked for until the ingest answers.
    if (ingest) clear_later(*ingest);
    // From here it is a forwarder that ended, one ended by our SIGKILL.
    shorten_wait(report_ended(ExitStatus{.code = std::nullopt, .signal = SIGKILL}));
  }

  // The ingest's connection hangs in its opening (a black-hole, an unreachable host):
  // ffmpeg would wait out TCP's back-off, so a new forwarder tries a fresh connection.
  void on(ForwarderStuckConnecting& m) {
    if (m.forwarder != forwarder_number_ || !forwarder_ || !meter_ || !meter_->stuck_connecting() ||
        !ready_target_ || current_url_ != ready_target_) {
      return;
    }
    log(app_, "warn",
        fmt::format("Ingest nicht erreichbar: seit {} s kein Verbindungsaufbau — neuer Versuch",
                    kIngestConnectStuckAfter.count()));
    relay_cause_ = ingest_unreachable();
    const std::string target = *ready_target_;
    stop_forwarder();
    start_forwarder(target);
  }

  // The ingest's TCP answered a knock from the old connection's end: reachable again, and
  // what it still held of that connection is ended (where no address translation on the
  // way gave the knock another port: the line says only what was seen). An ingest that
  // refused as busy gets a new forwarder now.
  void on(IngestAnswered& m) {
    log(app_, "info", fmt::format("Ingest antwortet wieder ({} → {})", m.ends.local, m.ends.peer));
    if (!forwarder_ && ready_target_ && direct_start_due_) direct_start_due_ = Clock::now();
  }

  void clear_later(const ConnectionEnds& ends) {
    if (!clearer_) {
      clearer_ = std::make_unique<DeadConnectionClearer>(
          [inbox = inbox_](const ConnectionEnds& answered) { inbox->post(IngestAnswered{answered}); }, kKnockEvery,
          kKnockFor, meter_options_.knock);
    }
    clearer_->clear(ends);
  }

  void on(FfmpegSaid& m) {
    if (m.forwarder != forwarder_number_) return;
    if (auto cause = cause_of(m.fault, stream_path_)) relay_cause_ = std::move(*cause);
  }

  // OBS publishes again: the relay starts now, not when the pause is over.
  void on(PublisherAppeared&) {
    if (forwarder_ || !ready_target_) return;
    log(app_, "info", fmt::format("OBS sendet wieder an {} — starte ffmpeg", stream_path_));
    direct_start_due_.reset();
    start_forwarder(*ready_target_);
  }

  // --- the forwarder ---------------------------------------------------------------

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
    // The reader has taken ffmpeg's last lines by now (stop_forwarder drains them).
    std::optional<FfmpegLineFault> said;
    if (notes_) {
      std::lock_guard lock(notes_->mutex);
      said = notes_->last;
    }
    if (said) {
      if (auto cause = cause_of(*said, stream_path_)) relay_cause_ = std::move(*cause);
    }
    if (said && said->fault == FfmpegFault::AlreadyPublishing && ready_target_) {
      // The ingest holds a dead publisher until its own time-out: knock again soon
      // rather than after a pause that grows while it does.
      log(app_, "info", "Ingest noch belegt — neuer Versuch in Kürze");
      direct_start_due_ = Clock::now() + kBusyRetryTicks * app_.tick();
      return kTicksPerCycle;
    }
    return pause_.after_end();
  }

  void start_forwarder(const std::string& target) {
    const std::uint64_t number = ++forwarder_number_;
    auto notes = std::make_shared<FfmpegNotes>();
    auto on_line = [&app = app_, inbox = inbox_, notes, number, local = cfg_.local_rtmp, target,
                    path = stream_path_](std::string_view line) {
      const std::optional<FfmpegLineFault> fault = classify_ffmpeg_line(line, local, target);
      if (!fault) return;
      bool first = false;
      {
        std::lock_guard lock(notes->mutex);
        // ffmpeg follows the server's "Already publishing" with its own errno line for
        // the same refusal ("Operation not permitted"): that one says nothing new.
        if (fault->fault == FfmpegFault::NotPermitted && notes->explained.contains(FfmpegFault::AlreadyPublishing)) {
          return;
        }
        notes->last = *fault;
        first = notes->explained.insert(fault->fault).second;
      }
      if (first) emit_log(app, "warn", explain(*fault, path));
      inbox->post(FfmpegSaid{number, *fault});
    };
    auto started = spawn_ffmpeg(app_, cfg_, target, [inbox = inbox_, number] { inbox->post(ForwarderEnded{number}); },
                                std::move(on_line));
    if (!started) {
      log(app_, "error", fmt::format("ffmpeg-Start: {}", started.error()));
      emit_status(app_, BridgeState::Error, fmt::format("ffmpeg-Fehler: {}", started.error()), std::nullopt);
      reconnecting_ = false;
      return;
    }
    forwarder_ = std::move(*started);
    notes_ = std::move(notes);
    direct_start_due_.reset();
    started_at_ = Clock::now();
    current_url_ = target;
    log(app_, "ok", fmt::format("ffmpeg → {}", target));
    emit_status(app_, BridgeState::Streaming, "Stream aktiv", target);
    reconnecting_ = false;
    // After the status: the page clears the rate line at every status change.
    if (meter_options_.enabled) {
      MeterSampler::Signals signals{
          .on_stall = [inbox = inbox_, number] { inbox->post(ForwarderStalled{number}); },
          .on_stuck_connecting = [inbox = inbox_, number] { inbox->post(ForwarderStuckConnecting{number}); }};
      meter_ = std::make_unique<MeterSampler>(app_, forwarder_->pid(), cfg_.local_rtmp, target, std::move(signals),
                                              meter_options_.reader);
    }
  }

  // --- OBS's publisher and the diagnosis ---------------------------------------------

  void start_probe() {
    if (!meter_options_.enabled) return;
    auto on_appeared = [inbox = inbox_] { inbox->post(PublisherAppeared{}); };
    if (meter_options_.publisher) {
      probe_ = meter_options_.publisher(cfg_.local_rtmp, std::move(on_appeared));
    } else {
      probe_ = std::make_unique<WatchProbe>(cfg_.local_rtmp, std::move(on_appeared));
    }
  }

  // Known to be absent; an unknown answer is no evidence.
  bool publisher_absent() const { return probe_ && probe_->publisher_present() == false; }

  Cause diagnose() {
    if (outage_since_ && forwarder_) return dashboard_silent_while_flowing();
    if (dashboard_cause_) return *dashboard_cause_;
    if (!ready_target_) return Cause{};
    if (forwarder_ && meter_) {
      const MeterState state = meter_->state();
      if (state == MeterState::Stalled) return publisher_absent() ? obs_silent(stream_path_) : ingest_takes_nothing();
      if (state == MeterState::Connecting) {
        if (meter_->stuck_connecting()) return ingest_unreachable();
      } else if (state != MeterState::Unknown) {
        relay_cause_.reset();  // the ingest takes the stream: whatever failed before is over
        return Cause{};
      }
    }
    // What the latest forwarder reported names its link: an ingest's refusal proves that
    // its input was read, whatever the probe says of the local server just now.
    if (relay_cause_) return *relay_cause_;
    if (publisher_absent()) return obs_silent(stream_path_);
    return Cause{};
  }

  void refresh_cause() { emit_cause(diagnose()); }

  void emit_cause(const Cause& cause) {
    if (cause == shown_) return;
    shown_ = cause;
    emit_payload(cause);
  }

  void emit_payload(const Cause& cause) {
    Json payload = Json::object();
    payload["link"] = cause.link;
    payload["message"] = cause.message;
    app_.shell().emit(kRelayCauseEvent, payload);
  }

  App& app_;
  const Config cfg_;
  StopToken stop_;
  // Shared with the threads that post to it, which may hold it briefly after a forwarder
  // or meter is gone.
  std::shared_ptr<Inbox> inbox_;
  const RelayMeterOptions meter_options_;
  const std::string stream_path_;
  HttpWorker* http_ = nullptr;  // while cycles() runs
  std::unique_ptr<PublisherProbe> probe_;
  RetryPause pause_;
  std::unique_ptr<Forwarder> forwarder_;
  std::uint64_t forwarder_number_ = 0;  // of the last start
  std::shared_ptr<FfmpegNotes> notes_;  // of the last forwarder that started
  // Lives exactly as long as `forwarder_` (stopped first).
  std::unique_ptr<MeterSampler> meter_;
  // From the first stall to the run's end.
  std::unique_ptr<DeadConnectionClearer> clearer_;
  // "Wiederverbinden..." is the status the page shows.
  bool reconnecting_ = false;
  Clock::time_point started_at_{};
  std::optional<std::string> current_url_;
  // The ingest URL of the last real answer, when it said ready; a direct start (OBS
  // back, the ingest no longer busy) uses it.
  std::optional<std::string> ready_target_;
  std::optional<Clock::time_point> direct_start_due_;
  // Since the first poll without a usable answer that kept a flowing relay.
  std::optional<Clock::time_point> outage_since_;
  // What the dashboard's last answer (or silence) says; nullopt while it says ready.
  std::optional<Cause> dashboard_cause_;
  // What the relay's own evidence last said (ffmpeg's lines, a stall, a stuck start).
  std::optional<Cause> relay_cause_;
  Cause shown_;
  Phase phase_ = Phase::Poll;
  int tick_ = 0;
  int last_tick_ = kTicksPerCycle;
  Clock::time_point tick_due_{};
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
  run.finish();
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
