// The interruption decision fed with event sequences as the core emits them, on a
// clock of its own: what opens and closes an interruption, its cause, duration and
// restarts, flapping merged, and the alerts (one pair at most).
#include "core/interruptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The address is filled in only while streaming. The other states carry an explicit null, so the
// key is present in each status payload the tracker sees.
Json status(std::string state, std::string message) {
  return Json{{"state", state}, {"message", message},
              {"remote_rtmp", state == "streaming" ? Json("rtmp://ingest/live/x") : Json(nullptr)}};
}
// Only "flowing" gives a non-zero ingest rate. The source rate is independent of the state, so a
// sequence can tell an ingest that takes nothing (source still 6'000'000) from a local server that
// delivers nothing (source 0).
Json meter(std::string state, std::int64_t source_bps = 6'000'000, std::int64_t silent_s = 0) {
  return Json{{"state", state}, {"source_bps", source_bps}, {"ingest_bps", state == "flowing" ? 6'000'000 : 0},
              {"silent_s", silent_s}, {"lag_s", 0}, {"source", "server"}, {"message", ""}};
}
// The message can end up in the alert: with "Dashboard nicht erreichbar" the table expects the
// title "Stream unterbrochen — Dashboard nicht erreichbar" in place of a general text for the
// link.
Json cause(std::string link, std::string message) { return Json{{"link", link}, {"message", message}}; }

// Steps must be listed in ascending time. run() walks them with a single index, so an early step
// placed after a later one would be held back and then observed with a time that runs backwards.
struct Step {
  double at;  // seconds after the start of the sequence
  std::string event;
  Json payload;
};

// Shorthands for the sequences below.
Step polling(double t) { return {t, "status-changed", status("polling", "Warte auf Vast.ai...")}; }
Step streaming(double t) { return {t, "status-changed", status("streaming", "Stream aktiv")}; }
// Same state as polling(), so only the message differs. In the table this event opens an
// interruption after a healthy start, while the waiting message at the beginning of a run opens
// none.
Step reconnecting(double t) { return {t, "status-changed", status("polling", "Wiederverbinden...")}; }
Step stopped(double t) { return {t, "status-changed", status("stopped", "Beendet")}; }
// The exit code travels only inside the message text. The table expects rc=0 before a reconnect to
// yield the cause "obs" and rc=1 to yield "ingest".
Step ended(double t, std::string rc) {
  return {t, "log-line", Json{{"time", "00:00:00"}, {"level", "warn"}, {"msg", "ffmpeg beendet (rc=" + rc + ")"}}};
}
Step flowing(double t) { return {t, "relay-meter", meter("flowing")}; }
// A source of 0 means the retry finds nothing at the local server. In the "OBS away" case this
// precedes an exit with rc=1, and the expected cause still stays "obs".
Step connecting(double t, std::int64_t source = 6'000'000) { return {t, "relay-meter", meter("connecting", source)}; }
// The silent seconds date the interruption back: stalled(11, 4) opens one that began at 7,
// reported at once as 4s long. The alert's delay also counts from that earlier start, so it is due
// at 12, not at 16.
Step stalled(double t, std::int64_t silent, std::int64_t source = 6'000'000) {
  return {t, "relay-meter", meter("stalled", source, silent)};
}

// What came out, one line each: "@t event id start→end duration cause actions",
// "@t notice title", "@t attention".
struct Outcome {
  std::vector<std::string> lines;
  std::vector<Json> ends;  // "interruption" payloads with an end
  TransmissionRecord record;
};

// Both clocks start from fixed values, so results don't depend on when the test runs. The steady
// clock begins well above zero, which leaves room for starts that are dated back.
const Moment kOrigin{std::chrono::steady_clock::time_point{} + 1000h,
                     std::chrono::system_clock::from_time_t(1'700'000'000)};

// Moves both clocks by the same offset, so durations and displayed times can't drift apart within
// a sequence.
Moment at(double seconds) {
  auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  return {kOrigin.steady + d, kOrigin.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(d)};
}

// Plays the steps into a fresh tracker and ticks it in between, since alerts and ends may fall due
// when no event arrives. Steps later than `until` are not delivered, and `until` must lie beyond
// the last expected line or that line will be missing.
Outcome run(const std::vector<Step>& steps, double until) {
  InterruptionTracker tracker;
  Outcome out;
  // Times are cut to whole seconds, so an alert seen by the tick at 11.1 still prints "@11".
  // Within one call the order is fixed: events, then notices, then attention. The expected lists
  // rely on it.
  auto take = [&](double t, const InterruptionEffects& e) {
    for (const Json& j : e.events) {
      out.lines.push_back("@" + std::to_string(static_cast<int>(t)) + " " +
                          (j["end"].is_null() ? "start " : "end ") + std::to_string(j["id"].get<int>()) + " " +
                          std::to_string(j["duration_s"].get<std::int64_t>()) + "s " + j["cause"].get<std::string>() +
                          " " + j["actions"].get<std::string>());
      // A null end marks an interruption that is still open. Only closed ones are kept here, so
      // their final durations can be checked without parsing the text lines.
      if (!j["end"].is_null()) out.ends.push_back(j);
    }
    for (const auto& [title, body] : e.notices) out.lines.push_back("@" + std::to_string(static_cast<int>(t)) + " " + title);
    if (e.attention) out.lines.push_back("@" + std::to_string(static_cast<int>(t)) + " attention");
  };
  size_t next = 0;
  // Ticks every 0.1 s, as the record's watch does (it looks five times a second).
  for (double t = 0; t <= until + 1e-9; t += 0.1) {
    // Adding 0.1 repeatedly doesn't land exactly on whole seconds, hence the small tolerance. The
    // loop delivers all steps that are due, in list order, which matters for pairs such as
    // streaming(1) and connecting(1).
    while (next < steps.size() && steps[next].at <= t + 1e-9) {
      // The step's own time is passed, not the tick's, so the accumulated rounding of t stays out
      // of the starts and durations.
      take(steps[next].at, tracker.observe(steps[next].event, steps[next].payload, at(steps[next].at)));
      ++next;
    }
    // The tick follows the events due at the same moment, so a deadline is judged with those
    // events already known.
    take(t, tracker.tick(at(t)));
  }
  // The record is taken as of `until`, so a span still open counts up to that moment.
  out.record = tracker.record(at(until));
  return out;
}

// Data flows from 3 and was last seen at 5, with no interruption open. Steps appended to this must
// therefore start after 5.
std::vector<Step> healthy_start() { return {polling(0), streaming(1), connecting(1), flowing(3), flowing(5)}; }

// Appends without shifting times: the right-hand steps keep their absolute seconds. The left side
// is taken by value, so the caller's sequence is unchanged.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `expected` lists the complete output, so an empty list asserts that nothing at all came out.
// `name` also becomes part of the generated test name.
struct Case {
  const char* name;
  std::vector<Step> steps;
  double until;
  std::vector<std::string> expected;
};

class InterruptionCases : public ::testing::TestWithParam<Case> {};

// Comparing the whole list catches a surplus alert or a wrong order as well as a missing line.
TEST_P(InterruptionCases, Sequence) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.steps, c.until).lines, c.expected) << c.name;
}

// To read a row, take the killed ingest: reconnecting at 6 opens the interruption and the alert
// follows five seconds later at 11. Data flows again at 18, so the duration is 18 - 6 = 12 s, but
// the end is reported at 22, once four seconds have passed without a new drop. The two streaming
// events, at 8 and 14, are the two restarts. A drop inside those four seconds continues the same
// interruption, as in the row with three drops. A stop closes it at once and brings no recovery
// notice.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptionCases,
    ::testing::Values(
        Case{"a healthy run has none", healthy_start() + std::vector<Step>{flowing(7), stopped(9)}, 12, {}},
        Case{"the bridge waiting for the instance is no interruption",
             {polling(0), polling(30)}, 40, {}},
        Case{"a relay that never reaches the ingest after the bridge's start",
             {polling(0), streaming(1), connecting(1), connecting(3), connecting(5), stalled(7, 6)}, 12,
             {"@7 start 1 6s ingest kein Neustart", "@7 Stream unterbrochen — Ingest nimmt nichts an", "@7 attention"}},
        Case{"the ingest killed: relay ends, restarts fail, then it flows again",
             healthy_start() + std::vector<Step>{ended(5.9, "1"), reconnecting(6), streaming(8), connecting(8),
                                                 ended(10.9, "1"), reconnecting(11),
                                                 streaming(14), connecting(14), flowing(18), flowing(20), flowing(22)},
             25,
             {"@6 start 1 0s ingest kein Neustart", "@11 Stream unterbrochen — Ingest nimmt nichts an",
              "@11 attention", "@22 end 1 12s ingest 2 Neustarts", "@22 Stream wieder da — nach 12 s"}},
        Case{"a frozen OBS: the forwarder stays, the meter sees nothing from the local server",
             healthy_start() + std::vector<Step>{flowing(7), stalled(9, 3, 0), stalled(11, 5, 0), flowing(13)}, 20,
             {"@9 start 1 3s obs kein Neustart", "@11 Stream unterbrochen — OBS sendet nicht", "@11 attention",
              "@17 end 1 7s obs kein Neustart", "@17 Stream wieder da — nach 7 s"}},
        Case{"a frozen ingest: the stall dates back to the last acknowledgement",
             healthy_start() + std::vector<Step>{flowing(7), stalled(11, 4), reconnecting(17), streaming(19),
                                                 connecting(19), flowing(23)},
             30,
             {"@11 start 1 4s ingest kein Neustart", "@12 Stream unterbrochen — Ingest nimmt nichts an",
              "@12 attention", "@27 end 1 16s ingest 1 Neustart", "@27 Stream wieder da — nach 16 s"}},
        Case{"OBS away: the forwarder's input ends, the retry finds no stream and fails as if refused",
             healthy_start() + std::vector<Step>{ended(5.9, "0"), reconnecting(6), streaming(8), connecting(8, 0),
                                                 ended(8.9, "1"), reconnecting(9),
                                                 streaming(12), connecting(12), flowing(16)},
             22,
             {"@6 start 1 0s obs kein Neustart", "@11 Stream unterbrochen — OBS sendet nicht", "@11 attention",
              "@20 end 1 10s obs 2 Neustarts", "@20 Stream wieder da — nach 10 s"}},
        Case{"a glitch shorter than the alert's delay raises no alarm",
             healthy_start() + std::vector<Step>{stalled(7, 3), flowing(8)}, 15,
             {"@7 start 1 3s ingest kein Neustart", "@12 end 1 4s ingest kein Neustart"}},
        Case{"three 1-s drops in 6 s are one interruption with one pair of alerts",
             healthy_start() + std::vector<Step>{reconnecting(6), streaming(6.5), flowing(7), reconnecting(8.5),
                                                 streaming(9), flowing(9.5), reconnecting(11), streaming(11.5),
                                                 flowing(12), flowing(14), flowing(16)},
             20,
             {"@6 start 1 0s ingest kein Neustart", "@11 Stream unterbrochen — Ingest nimmt nichts an",
              "@11 attention", "@16 end 1 6s ingest 3 Neustarts", "@16 Stream wieder da — nach 6 s"}},
        Case{"drops further apart than the merge window are two interruptions",
             healthy_start() + std::vector<Step>{stalled(7, 3), flowing(8), flowing(10), flowing(12), flowing(14),
                                                 stalled(17, 3), flowing(18)},
             25,
             {"@7 start 1 3s ingest kein Neustart", "@12 end 1 4s ingest kein Neustart",
              "@17 start 2 3s ingest kein Neustart", "@22 end 2 4s ingest kein Neustart"}},
        Case{"the supervisor's diagnosis names the cause",
             healthy_start() + std::vector<Step>{{5.5, "relay-cause", cause("obs", "OBS sendet nicht an live/event")},
                                                 reconnecting(6), streaming(8), flowing(12),
                                                 {12.5, "relay-cause", cause("none", "")}},
             20,
             {"@6 start 1 0s obs kein Neustart", "@11 Stream unterbrochen — OBS sendet nicht an live/event",
              "@11 attention", "@16 end 1 6s obs 1 Neustart", "@16 Stream wieder da — nach 6 s"}},
        Case{"the dashboard gone: the forwarder stopped, the instance reported again later",
             healthy_start() + std::vector<Step>{{6, "relay-cause", cause("dashboard", "Dashboard nicht erreichbar")},
                                                 polling(6), streaming(40), connecting(40), flowing(43)},
             50,
             {"@6 start 1 0s dashboard kein Neustart", "@11 Stream unterbrochen — Dashboard nicht erreichbar",
              "@11 attention", "@47 end 1 37s dashboard 1 Neustart", "@47 Stream wieder da — nach 37 s"}},
        Case{"a stop during an interruption ends it without a recovery alert",
             healthy_start() + std::vector<Step>{reconnecting(6), stopped(15)}, 20,
             {"@6 start 1 0s ingest kein Neustart", "@11 Stream unterbrochen — Ingest nimmt nichts an",
              "@11 attention", "@15 end 1 9s ingest kein Neustart"}}),
    [](const auto& info) {
      std::string n;
      // GoogleTest allows only letters, digits and underscores here, and names must be unique, so
      // two cases must not differ in punctuation alone. The cast is needed because std::isalnum is
      // undefined for negative char values.
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// One tracker sees two bridge runs, the second shifted by 40 s. Interruption ids must carry on
// from 1 to 2, while each run gets a span of its own.
TEST(InterruptionTracker, ContinuesAcrossBridgeRunsAndCountsTheTimeTheIngestTookData) {
  std::vector<Step> steps = healthy_start() + std::vector<Step>{reconnecting(10), streaming(12), flowing(16),
                                                                 stopped(30)};
  // The loop variable is a copy, so shifting it is harmless. The second run then lies between 40
  // and 53, after the stop at 30, which keeps the combined list in ascending order.
  for (Step s : std::vector<Step>{polling(0), streaming(1), connecting(1), flowing(4), stalled(10, 3), flowing(13)}) {
    s.at += 40;
    steps.push_back(s);
  }
  // The last data returns at 53 and its interruption is reported closed at 57, so 60 is late
  // enough to see both ends.
  const Outcome out = run(steps, 60);
  ASSERT_EQ(out.ends.size(), 2U);
  EXPECT_EQ(out.ends[0]["id"], 1);
  EXPECT_EQ(out.ends[1]["id"], 2);
  EXPECT_EQ(out.ends[0]["duration_s"], 6);
  EXPECT_EQ(out.ends[1]["duration_s"], 6);  // 47…53: from the last acknowledgement
  const TransmissionRecord& r = out.record;
  // The first span was closed by the stop at 30. The second has no stop and stays open when the
  // record is taken.
  ASSERT_EQ(r.spans.size(), 2U);
  EXPECT_TRUE(r.spans[0].end.has_value());
  EXPECT_FALSE(r.spans[1].end.has_value());
  // Connected time runs from the first polling event, 0 to 30 and 40 to 60, and interruptions are
  // not subtracted from it.
  EXPECT_EQ(r.connected, 30s + 20s);
  // 3…10 and 16…30 in the first run, 44…47 and 53…60 in the second.
  EXPECT_EQ(r.reached, 7s + 14s + 3s + 7s);
  ASSERT_EQ(r.interruptions.size(), 2U);
  // The stall at 50 clears without another streaming event, so no restart is counted.
  EXPECT_EQ(r.interruptions[1].restarts, 0);
}

// The expected order is not alphabetical, so this also requires Json to keep insertion order; a
// type that sorts its keys would fail.
TEST(InterruptionTracker, PayloadKeysInTheAgreedOrder) {
  InterruptionTracker tracker;
  for (const Step& s : healthy_start()) tracker.observe(s.event, s.payload, at(s.at));
  const auto effects = tracker.observe("status-changed", status("polling", "Wiederverbinden..."), at(6));
  ASSERT_EQ(effects.events.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& [key, value] : effects.events[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "start", "end", "duration_s", "cause", "cause_text", "actions"}));
  // While the interruption is open the key is present with a null value, not left out.
  EXPECT_TRUE(effects.events[0]["end"].is_null());
  EXPECT_EQ(effects.events[0]["start"].get<std::string>().size(), 8U);  // HH:MM:SS
}

}  // namespace
}  // namespace quorvel
