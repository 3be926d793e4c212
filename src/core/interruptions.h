#pragma once
// When the programme stopped reaching the ingest, decided from the events the core
// emits and nothing else: "status-changed" (is the bridge connected, is a forwarder
// running towards a ready instance), "relay-meter" (does the ingest acknowledge data)
// and "relay-cause" (the supervisor's diagnosis of the failing link). Pure: the caller
// feeds events and the time and carries out the effects; InterruptionRecord does that
// for the application. Until the supervisor gives its diagnosis, the cause is read from
// what is there: the forwarder's end line ("ffmpeg beendet (rc=0)": its input ended),
// the meter's rate from OBS, and the status "Warte auf Vast.ai...".
//
// An interruption starts when, with the bridge connected and a forwarder started
// towards a ready instance in this run, the relay ends ("Wiederverbinden...", "Warte
// auf Vast.ai...", an error), or the meter reports it stalled (which also covers a
// relay that never reached the ingest after its start). It ends when the meter reports
// the ingest taking data again ("flowing" or "lagging") and nothing fails for
// kMergeWithin after that: a link that flaps within those seconds stays one
// interruption, ending at the last recovery. A stopped bridge ends an open one there.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvel {

inline constexpr std::string_view kInterruptionEvent = "interruption";
// How long an interruption lasts, with the programme not arriving, before the operator
// is alerted: a restart that heals itself within seconds raises no alarm.
inline constexpr std::chrono::seconds kAlertAfter{5};
// A recovery holds this long before the interruption counts as over; a new failure
// within it continues the same interruption.
inline constexpr std::chrono::seconds kMergeWithin{4};

// One instant on both clocks: durations from the steady one, shown times from the wall.
struct Moment {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
  static Moment now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
  Moment minus(std::chrono::seconds s) const { return {steady - s, wall - s}; }
};

struct Interruption {
  int id = 0;  // 1-based within the application run
  Moment start;
  std::optional<Moment> end;
  std::string cause = "unknown";  // "obs" | "ingest" | "dashboard" | "instance" | "unknown"
  std::string cause_text;
  int restarts = 0;  // forwarder starts while it lasted
};

// Whole seconds from `start` to `end` (or to `now` while open), rounded.
std::int64_t duration_s(const Interruption& interruption, const Moment& now);
// "kein Neustart", "1 Neustart", "3 Neustarts".
std::string actions_text(int restarts);
// The payload of "interruption" (keys in the agreed order).
Json to_json(const Interruption& interruption, const Moment& now);

// What the record holds for the report: the bridge's connected spans, how long the
// ingest took the programme, and every interruption.
struct BridgeSpan {
  Moment start;
  std::optional<Moment> end;  // nullopt while the bridge runs
};
struct TransmissionRecord {
  std::vector<BridgeSpan> spans;
  std::chrono::seconds reached{0};    // the ingest acknowledged the programme, up to now
  std::chrono::seconds connected{0};  // the bridge was connected, up to now
  std::vector<Interruption> interruptions;
  Moment taken;  // when this copy was made
};

// What the caller carries out, in this order: events, log lines, notifications, then
// the attention request.
struct InterruptionEffects {
  std::vector<Json> events;                                  // "interruption" payloads
  std::vector<std::pair<std::string, std::string>> logs;     // level, text
  std::vector<std::pair<std::string, std::string>> notices;  // title, body
  bool attention = false;
  bool empty() const { return events.empty() && logs.empty() && notices.empty() && !attention; }
};

class InterruptionTracker {
 public:
  InterruptionEffects observe(std::string_view event, const Json& payload, const Moment& now);
  // Deadlines without an event: the alert, the end of a recovery's merge window.
  InterruptionEffects tick(const Moment& now);
  // Whether `tick` has anything left to decide (an interruption is open).
  bool needs_ticks() const { return open_.has_value(); }
  TransmissionRecord record(const Moment& now) const;

 private:
  void on_status(const Json& payload, const Moment& now, InterruptionEffects& out);
  void on_meter(const Json& payload, const Moment& now, InterruptionEffects& out);
  void on_cause(const Json& payload);
  void on_log(std::string_view msg);
  // Evidence that the programme does not arrive; `derived` is the cause the evidence
  // suggests when the supervisor has given none.
  void failing(Moment since, std::string derived, const Moment& now, InterruptionEffects& out);
  void check_deadlines(const Moment& now, InterruptionEffects& out);
  void close(const Moment& end, bool recovered, const Moment& now, InterruptionEffects& out);
  void stop_reaching(const Moment& at);
  std::string derived_relay_cause() const;

  struct Open {
    Interruption interruption;
    std::optional<Moment> recovered;  // the ingest takes data again since then
    bool alerted = false;
  };

  std::vector<Interruption> closed_;
  std::optional<Open> open_;
  std::vector<BridgeSpan> spans_;
  std::chrono::steady_clock::duration reached_{};
  std::optional<Moment> reaching_since_;
  std::string status_ = "stopped";
  bool forwarder_started_ = false;  // a "streaming" status in this bridge run
  // The latest "relay-cause" while its link is not "none".
  std::optional<std::pair<std::string, std::string>> cause_;
  // What OBS sent per the current forwarder's latest reading; nullopt before one.
  std::optional<std::int64_t> source_bps_;
  int readings_ = 0;  // "relay-meter" events since the current forwarder's start
  // What the forwarder's end line said about the cause, until the status that follows.
  std::optional<std::string> end_cause_;
  int next_id_ = 1;
};

}  // namespace quorvel
