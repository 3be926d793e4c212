/*
 * Turns the core's events into a record of interruptions, the times when a relay that had started
 * stops reaching the ingest. `InterruptionRecord` calls `observe` for each event and `tick`
 * between events, both under its mutex; they change the tracker's state and return effects, which
 * the caller carries out after unlocking. Status and meter events open an interruption through
 * `failing`, while log lines and "relay-cause" events only supply its cause. A good meter reading
 * marks it recovered but leaves it open, and `check_deadlines` closes it once the recovery has
 * lasted, so a short recovery does not split one interruption into two.
 */
#include "core/interruptions.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/events.h"

namespace quorvel {
namespace {

// Both texts are compared for equality with the message of a status event, so a changed wording
// there also changes the cause that `on_status` derives.
constexpr std::string_view kReconnecting = "Wiederverbinden...";
constexpr std::string_view kWaitingForInstance = "Warte auf Vast.ai...";

std::string default_cause_text(std::string_view cause) {
  if (cause == "obs") return "OBS sendet nicht";
  if (cause == "ingest") return "Ingest nimmt nichts an";
  if (cause == "instance") return "Wartet auf Vast.ai";
  if (cause == "dashboard") return "Dashboard nicht erreichbar";
  return "Ursache unbekannt";
}

// "unknown" is deliberately not a link here: `on_cause` takes it, like an empty or unfamiliar
// name, as the end of the current diagnosis.
bool known_link(std::string_view link) {
  return link == "obs" || link == "ingest" || link == "dashboard" || link == "instance";
}

// A missing key and a value of another type both give an empty string, because `get` on a wrong
// type would throw in the middle of an update.
std::string text_of(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Rounds to the nearest second, so 2.4 s gives 2 and 2.5 s gives 3; a negative span counts as 0.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s <= 0 ? 0 : static_cast<std::int64_t>(std::llround(s));
}

}  // namespace

// Measured on the steady clock, so a change of the system time cannot distort it; an interruption
// without an end is measured up to `now`.
std::int64_t duration_s(const Interruption& interruption, const Moment& now) {
  const Moment& end = interruption.end ? *interruption.end : now;
  return whole_seconds(end.steady - interruption.start.steady);
}

std::string actions_text(int restarts) {
  if (restarts <= 0) return "kein Neustart";
  if (restarts == 1) return "1 Neustart";
  return fmt::format("{} Neustarts", restarts);
}

Json to_json(const Interruption& interruption, const Moment& now) {
  Json j = Json::object();
  j["id"] = interruption.id;
  j["start"] = format_local_time(interruption.start.wall);
  j["end"] = interruption.end ? Json(format_local_time(interruption.end->wall)) : Json(nullptr);
  j["duration_s"] = duration_s(interruption, now);
  j["cause"] = interruption.cause;
  j["cause_text"] = interruption.cause_text;
  j["actions"] = actions_text(interruption.restarts);
  return j;
}

InterruptionEffects InterruptionTracker::observe(std::string_view event, const Json& payload, const Moment& now) {
  InterruptionEffects out;
  if (!payload.is_object()) return out;
  if (event == "status-changed") {
    on_status(payload, now, out);
  } else if (event == "relay-meter") {
    on_meter(payload, now, out);
  } else if (event == "relay-cause") {
    on_cause(payload);
  } else if (event == "log-line") {
    on_log(text_of(payload, "msg"));
  }
  // Runs after the event has been applied: a good reading that arrives just as the alert falls due
  // marks the recovery first, and no alert goes out.
  check_deadlines(now, out);
  return out;
}

InterruptionEffects InterruptionTracker::tick(const Moment& now) {
  InterruptionEffects out;
  check_deadlines(now, out);
  return out;
}

void InterruptionTracker::on_status(const Json& payload, const Moment& now, InterruptionEffects& out) {
  const std::string state = text_of(payload, "state");
  const std::string message = text_of(payload, "message");
  const std::string before = std::exchange(status_, state);
  if (state == "stopped") {
    // Must come before `stop_reaching`: closing a recovered interruption sets `reaching_since_`
    // again, and that stretch would otherwise stay open after the stop.
    if (open_) close(open_->recovered ? *open_->recovered : now, open_->recovered.has_value(), now, out);
    stop_reaching(now);
    if (!spans_.empty() && !spans_.back().end) spans_.back().end = now;
    forwarder_started_ = false;
    cause_.reset();
    source_bps_.reset();
    return;
  }
  if (spans_.empty() || spans_.back().end) spans_.push_back(BridgeSpan{now, std::nullopt});
  if (state == "streaming") {
    forwarder_started_ = true;
    source_bps_.reset();  // the new forwarder's readings tell from here on
    readings_ = 0;
    end_cause_.reset();
    // Every forwarder start while the interruption is open counts, so three failed attempts and a
    // fourth that holds give "4 Neustarts".
    if (open_) ++open_->interruption.restarts;
    return;
  }
  // Polling or an error: no forwarder runs now. Before the first one of this run the
  // bridge is only getting ready; afterwards the relay has ended.
  if (!forwarder_started_) return;
  if (before != "streaming" && !open_) return;
  // The exit code from the log wins over the meter's last reading and is used up here, so it
  // explains one relay end only. The checks below then override in order: waiting for the instance
  // replaces either, an error state makes it "unknown", and a reconnect message turns only
  // "unknown" into "ingest". After rc=0 a reconnect therefore stays "obs".
  std::string derived = std::exchange(end_cause_, std::nullopt).value_or(derived_relay_cause());
  if (message == kWaitingForInstance) derived = "instance";
  if (state == "error") derived = "unknown";
  if (message == kReconnecting && derived == "unknown") derived = "ingest";
  failing(now, std::move(derived), now, out);
}

void InterruptionTracker::on_meter(const Json& payload, const Moment& now, InterruptionEffects& out) {
  const std::string state = text_of(payload, "state");
  // The reading at a forwarder's start has no rate yet: no evidence about OBS.
  if (auto it = payload.find("source_bps"); ++readings_ > 1 && it != payload.end() && it->is_number()) {
    source_bps_ = it->get<std::int64_t>();
  }
  if (status_ != "streaming") return;  // a meter outlives its forwarder by nothing; be sure
  if (state == "flowing" || state == "lagging") {
    if (open_) {
      // Only the first good reading sets this moment; if later ones moved it, the merge time would
      // never run out while the stream flows.
      if (!open_->recovered) open_->recovered = now;
    } else if (!reaching_since_) {
      reaching_since_ = now;
    }
    return;
  }
  if (state != "stalled" || !forwarder_started_) return;
  std::int64_t silent = 0;
  if (auto it = payload.find("silent_s"); it != payload.end() && it->is_number_integer()) {
    silent = std::max<std::int64_t>(0, it->get<std::int64_t>());
  }
  // The stall began before it was reported: `silent_s` 8 at second 100 gives 92. If the programme
  // has been reaching the ingest only since second 95, the start becomes 95.
  Moment since = now.minus(std::chrono::seconds(silent));
  // Not before the programme last reached the ingest, nor before the bridge started.
  if (reaching_since_ && since.steady < reaching_since_->steady) since = *reaching_since_;
  if (!spans_.empty() && since.steady < spans_.back().start.steady) since = spans_.back().start;
  failing(since, derived_relay_cause(), now, out);
}

// "ffmpeg beendet (rc=0)": its input ended, so the local server had nothing more from
// OBS; another code: its output failed, the ingest's side. Killed by a signal (the
// stall restart): the meter's readings tell.
void InterruptionTracker::on_log(std::string_view msg) {
  constexpr std::string_view kEnded = "ffmpeg beendet (rc=";
  if (!msg.starts_with(kEnded)) return;
  const std::string_view rc = msg.substr(kEnded.size());
  // "1)" leads to "ingest"; "–, Signal 9" starts with no digit and clears the cause, which leaves
  // the decision to the meter.
  if (rc.starts_with("0)")) {
    end_cause_ = "obs";
  } else if (!rc.empty() && rc[0] >= '1' && rc[0] <= '9') {
    end_cause_ = "ingest";
  } else {
    end_cause_.reset();
  }
}

void InterruptionTracker::on_cause(const Json& payload) {
  const std::string link = text_of(payload, "link");
  if (!known_link(link)) {
    cause_.reset();
    return;
  }
  std::string message = text_of(payload, "message");
  if (message.empty()) message = default_cause_text(link);
  cause_ = std::pair{link, message};
  // A diagnosis that arrives after the recovery does not relabel the interruption, but it stays in
  // `cause_` and applies if the link fails again.
  if (open_ && !open_->recovered) {
    open_->interruption.cause = link;
    open_->interruption.cause_text = message;
  }
}

std::string InterruptionTracker::derived_relay_cause() const {
  // Without a reading from the current forwarder nothing can be said; a rate of 0 blames OBS, and
  // another rate means data came in but did not get out.
  if (!source_bps_) return "unknown";
  return *source_bps_ == 0 ? "obs" : "ingest";
}

void InterruptionTracker::failing(Moment since, std::string derived, const Moment& now, InterruptionEffects& out) {
  bool opened = false;
  if (open_) {
    open_->recovered.reset();  // a flapping link: the same interruption goes on
  } else {
    // Books the time that reached the ingest only up to the start of the failure, not up to its
    // report.
    stop_reaching(since);
    Open open;
    open.interruption.id = next_id_++;
    open.interruption.start = since;
    open_ = std::move(open);
    opened = true;
  }
  Interruption& current = open_->interruption;
  if (cause_) {
    current.cause = cause_->first;
    current.cause_text = cause_->second;
  } else if (current.cause_text.empty() || current.cause == "unknown" || derived == "instance") {
    // Without the supervisor's diagnosis the first evidence stands: the retries that
    // follow fail for reasons of their own (a forwarder started while OBS is away
    // finds no stream and ends like one whose ingest refuses).
    current.cause = derived;
    current.cause_text = default_cause_text(derived);
  }
  // Comes after the cause is set, since the event carries it; a repeated failure of the same
  // interruption sends no further event.
  if (opened) out.events.push_back(to_json(current, now));
}

void InterruptionTracker::check_deadlines(const Moment& now, InterruptionEffects& out) {
  if (!open_) return;
  if (open_->recovered) {
    if (now.steady - open_->recovered->steady >= kMergeWithin) close(*open_->recovered, true, now, out);
    return;
  }
  // Counted from the backdated start, so a stall reported late can alert at once. `alerted`
  // survives a short recovery, which keeps a flapping link to one alert.
  if (!open_->alerted && now.steady - open_->interruption.start.steady >= kAlertAfter) {
    open_->alerted = true;
    const Interruption& i = open_->interruption;
    out.logs.emplace_back("warn", fmt::format("Stream unterbrochen — {}", i.cause_text));
    out.notices.emplace_back(fmt::format("Stream unterbrochen — {}", i.cause_text),
                             fmt::format("Seit {} kommt beim Ingest nichts an.", format_local_time(i.start.wall)));
    out.attention = true;
  }
}

void InterruptionTracker::close(const Moment& end, bool recovered, const Moment& now, InterruptionEffects& out) {
  Open open = std::move(*open_);
  open_.reset();
  Interruption& i = open.interruption;
  i.end = end;
  if (recovered) reaching_since_ = end;
  // Carries the same `id` as the opening event, now with the final cause and number of restarts.
  out.events.push_back(to_json(i, now));
  // The operator who stopped the bridge knows; "wieder da" would not be true.
  if (open.alerted && recovered) {
    const std::int64_t n = duration_s(i, now);
    out.logs.emplace_back("ok", fmt::format("Stream wieder da — nach {} s", n));
    out.notices.emplace_back(fmt::format("Stream wieder da — nach {} s", n),
                             fmt::format("Unterbrechung {}–{}: {}", format_local_time(i.start.wall),
                                         format_local_time(end.wall), i.cause_text));
  }
  // Moved last, because the texts above still read from `i`.
  closed_.push_back(std::move(i));
}

void InterruptionTracker::stop_reaching(const Moment& at) {
  if (!reaching_since_) return;
  // From second 10 to second 70 adds 60 s; a failure backdated to the very start of the stretch
  // adds nothing.
  if (at.steady > reaching_since_->steady) reached_ += at.steady - reaching_since_->steady;
  reaching_since_.reset();
}

TransmissionRecord InterruptionTracker::record(const Moment& now) const {
  TransmissionRecord r;
  r.taken = now;
  r.spans = spans_;
  auto reached = reached_;
  if (reaching_since_ && now.steady > reaching_since_->steady) reached += now.steady - reaching_since_->steady;
  // Rounded only after adding up: two stretches of 0.4 s give 1 s, where rounding each would give
  // 0.
  r.reached = std::chrono::seconds(whole_seconds(reached));
  std::chrono::steady_clock::duration connected{};
  for (const BridgeSpan& s : spans_) connected += (s.end ? s.end->steady : now.steady) - s.start.steady;
  r.connected = std::chrono::seconds(whole_seconds(connected));
  r.interruptions = closed_;
  // The one still open comes last and without an end, even if it has recovered and is only waiting
  // out the merge time.
  if (open_) r.interruptions.push_back(open_->interruption);
  return r;
}

}  // namespace quorvel
