// The supervisor through the command table, against the dashboard double and a
// stand-in for ffmpeg, with a short tick.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/supervisor.h"
#include "bridge/retry_pause.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "core/locked.h"
#include "dashboard/dashboard_api.h"
#include "dashboard_double.h"
#include "event_timeline.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTick = 20ms;
constexpr const char* kToken = "tok-geheim-7";
constexpr const char* kPin = "pin-geheim-9";
const std::string kUrl = "rtmp://127.0.0.1:19350/live/ingest";
const std::string kUrl2 = "rtmp://127.0.0.1:19351/live/other";
const std::string kKnockAnswered = "info Ingest antwortet wieder";

// Pattern entries: "progress*" any number of progress events, "progress{N}" exactly N,
// "progress?" none or one, "~text" an event that starts with text, anything else the
// event itself.
bool matches(const std::vector<std::string>& got, size_t g, const std::vector<std::string>& pat,
             size_t p) {
  if (p == pat.size()) return g == got.size();
  const std::string& want = pat[p];
  if (want == "progress*") {
    for (size_t k = g;; ++k) {
      if (matches(got, k, pat, p + 1)) return true;
      if (k == got.size() || got[k] != "progress") return false;
    }
  }
  if (want == "progress?") {
    if (matches(got, g, pat, p + 1)) return true;
    return g < got.size() && got[g] == "progress" && matches(got, g + 1, pat, p + 1);
  }
  if (want.starts_with("progress{")) {
    const size_t n = std::stoul(want.substr(9));
    for (size_t k = 0; k < n; ++k) {
      if (g + k >= got.size() || got[g + k] != "progress") return false;
    }
    return matches(got, g + n, pat, p + 1);
  }
  if (g == got.size()) return false;
  const bool ok = want.starts_with("~") ? got[g].starts_with(want.substr(1)) : got[g] == want;
  return ok && matches(got, g + 1, pat, p + 1);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

const std::vector<std::string> kStopped = {"info Beende Bridge...", "status stopped Beendet",
                                           "info Bridge beendet"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

test::Answer ready(const std::string& url) {
  return {.status = 200, .body = R"({"state":"ready","rtmp_url":")" + url + R"("})"};
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    dash = std::make_unique<test::DashboardDouble>();
    dash->script("/api/status", test::Answer{.status = 200, .body = R"({"state":"starting"})"});
    cfg = Config::defaults();
    cfg.local_rtmp = "rtmp://127.0.0.1:1935/live/obs";
    cfg.dashboard_url = dash->base_url() + "/";
    cfg.bridge_token = kToken;
    cfg.admin_pin = kPin;
    cfg.ffmpeg_path = ffmpeg.program().string();
  }

  void TearDown() override {
    if (run_.joinable()) {
      (void)call("stop_bridge");
      run_.join();
    }
    if (t) quorvel::shutdown(t->app);
    for (pid_t pid : ffmpeg.starts()) EXPECT_TRUE(test::gone(pid)) << "left behind: " << pid;
    EXPECT_FALSE(ffmpeg.overlapped()) << "a forwarder started while another was alive";
    EXPECT_EQ(test::zombie_children(), 0);
    if (t) {
      for (const auto& e : t->shell.events()) {
        const std::string text = test::describe(e) + e.payload.dump();
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_EQ(text.find(kPin), std::string::npos) << text;
      }
    }
  }

  test::TestApp& app() {
    if (!t) t = std::make_unique<test::TestApp>(tick, cfg);
    return *t;
  }

  CommandResult call(std::string_view name) {
    CommandResult result = std::unexpected(std::string("keine Antwort"));
    dispatch(app().app, name, Json::object(), [&](CommandResult r) { result = std::move(r); });
    return result;
  }

  // The three events of the supervisor's steps; the relay meter's, which come from a
  // thread of their own every two seconds, the diagnosis, and the line about a stalled
  // relay's old connection, which comes when the ingest's address answers a knock, have
  // tests of their own (all_events(), causes()).
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app().shell.events()) {
      std::string said = test::describe(e);
      if (e.name != "relay-meter" && e.name != "relay-cause" && !said.starts_with(kKnockAnswered)) {
        out.push_back(std::move(said));
      }
    }
    return out;
  }

  // The "relay-cause" events in order.
  std::vector<std::string> causes() {
    std::vector<std::string> out;
    for (const auto& e : app().shell.events()) {
      if (e.name == "relay-cause") out.push_back(test::describe(e));
    }
    return out;
  }

  // The same without the progress fetches, whose number depends on timing.
  std::vector<std::string> events_but_progress() {
    auto out = events();
    std::erase(out, std::string("progress"));
    return out;
  }

  std::vector<std::string> all_events() {
    std::vector<std::string> out;
    for (const auto& e : app().shell.events()) out.push_back(test::describe(e));
    return out;
  }

  // Waits until `event` has been emitted `count` times.
  void wait_for(const std::string& event, size_t count = 1) {
    const bool seen = app().shell.wait_for(
        [&](const auto& evs) {
          size_t n = 0;
          for (const auto& e : evs) n += test::describe(e) == event ? 1 : 0;
          return n >= count;
        },
        20s);
    ASSERT_TRUE(seen) << "waiting for " << count << "× " << event << "\n" << joined(events());
  }

  // The stand-in records itself a moment after the supervisor reported the start.
  void wait_started(size_t n) {
    ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() >= n; }));
  }

  void stop_and_wait() {
    ASSERT_TRUE(call("stop_bridge").has_value());
    wait_for("info Bridge beendet");
  }

  void expect_events(const std::vector<std::string>& pattern) {
    const auto got = events();
    EXPECT_TRUE(matches(got, 0, pattern, 0)) << "got:\n" << joined(got) << "expected:\n" << joined(pattern);
  }

  // Stamps every event from now on with the dashboard's poll count (before start_bridge).
  std::shared_ptr<test::EventTimeline> stamp_events() {
    test::DashboardDouble* d = dash.get();
    return test::EventTimeline::attach(app().shell, [d] { return d->requests("/api/instance-info").size(); });
  }

  // The same stamps with the progress fetches asked of the dashboard so far as well:
  // polls_of() and fetches_of() read them.
  std::shared_ptr<test::EventTimeline> stamp_events_and_fetches() {
    test::DashboardDouble* d = dash.get();
    return test::EventTimeline::attach(app().shell, [d] {
      return d->requests("/api/instance-info").size() * kFetchScale + d->requests("/api/status").size();
    });
  }
  static constexpr size_t kFetchScale = 1'000'000;
  static size_t polls_of(const test::EventTimeline::Stamp& s) { return s.probe / kFetchScale; }
  static size_t fetches_of(const test::EventTimeline::Stamp& s) { return s.probe % kFetchScale; }

  // Ends the n-th forwarder (from 1) once the fetch after the poll that started it has
  // been answered: no fetch is under way when its end is reported, so the fetches asked
  // for between the end and the next start are the pause's own.
  void end_after_its_fetch(const test::EventTimeline& timeline, size_t n) {
    wait_started(n);
    ASSERT_TRUE(test::eventually([&] {
      const auto starts = timeline.of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
      if (starts.size() < n) return false;
      const auto progress = timeline.of([](const std::string& e) { return e == "progress"; });
      return std::ranges::any_of(progress, [&](const auto& p) { return p.at > starts[n - 1].at; });
    }));
    ASSERT_TRUE(ffmpeg.exit_with(1)) << "start " << n;
  }

  // The run as start_bridge starts it, with the test's meter options and client time-out.
  void start_with(RelayMeterOptions options, std::chrono::milliseconds timeout = kBridgeHttpTimeout) {
    // The counters the tests feed name connections that do not exist: no knock from
    // their ends goes out, each is recorded and answered.
    if (!options.knock) {
      options.knock = [knocks = knocks_](std::string_view local, std::string_view peer, std::chrono::milliseconds,
                                         const StopToken&) -> std::expected<KnockAnswer, std::string> {
        knocks->with([&](auto& v) { v.push_back(ConnectionEnds{std::string(local), std::string(peer)}); });
        return KnockAnswer::Answered;
      };
    }
    StopSource own;
    app().app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own); });
    run_ = std::thread([this, own, options = std::move(options), timeout]() mutable {
      run_bridge_loop(app().app, cfg, own, StopToken{},
                      [this, timeout](std::chrono::milliseconds) {
                        return HttpClient::create(dashboard_client_options(app().app, timeout));
                      },
                      options);
    });
  }

  // Stops a run begun by start_with and waits for its end.
  void stop_run() {
    stop_and_wait();
    if (run_.joinable()) run_.join();
  }

  test::TempDir bin;
  test::StandIn ffmpeg{bin.path()};
  std::thread run_;
  // The knocks the supervisor asked for, from which end to which peer.
  std::shared_ptr<Locked<std::vector<ConnectionEnds>>> knocks_ = std::make_shared<Locked<std::vector<ConnectionEnds>>>();
  std::unique_ptr<test::DashboardDouble> dash;  // outlives the app's tasks
  Config cfg;
  std::chrono::milliseconds tick = kTick;  // set before the first app()
  std::unique_ptr<test::TestApp> t;
};

const std::vector<std::string> kStart = {"info Bridge gestartet",
                                         "status polling Warte auf Vast.ai..."};

std::vector<std::string> streaming(const std::string& url) {
  return {"ok ffmpeg → " + url, "status streaming Stream aktiv → " + url};
}

TEST_F(Supervisor, ReadyStartsTheForwarderAndAStopInTheWaitEndsIt) {
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_EQ(call("start_bridge"), Json(nullptr));
  wait_for("status streaming Stream aktiv → " + kUrl);
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 3));  // still running: nothing
  wait_started(1);
  stop_and_wait();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} +
                kStopped);
  ASSERT_EQ(ffmpeg.starts().size(), 1u);
  const pid_t pid = ffmpeg.starts()[0];
  EXPECT_EQ(ffmpeg.argv(pid),
            (std::vector<std::string>{ffmpeg.program().string(), "-loglevel", "warning", "-fflags",
                                      "+nobuffer", "-flags", "low_delay", "-i", cfg.local_rtmp,
                                      "-c", "copy", "-f", "flv", kUrl}));
  const auto polls = dash->requests("/api/instance-info");
  EXPECT_EQ(polls[0].header("X-Bridge-Token"), kToken);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_FALSE(polls[0].header("Cookie").has_value());
  // One client for polls and progress: the first fetch reuses the poll's connection.
  EXPECT_EQ(dash->requests()[1].path, "/api/status");
  EXPECT_EQ(dash->requests()[0].remote_port, dash->requests()[1].remote_port);
}

TEST_F(Supervisor, OneCyclePollsOnceAndFetchesProgressSixTimes) {
  dash->script("/api/instance-info", test::Answer{.status = 404});
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 3));
  stop_and_wait();

  // No target and no forwarder: no status beyond the first, only progress.
  expect_events(kStart + std::vector<std::string>{"progress*", "info Stop angefordert",
                                                  "progress*"} +
                kStopped);
  std::vector<std::string> paths;
  for (const auto& r : dash->requests()) paths.push_back(r.path);
  std::vector<std::string> cycle = {"/api/instance-info"};
  cycle.insert(cycle.end(), 6, "/api/status");
  ASSERT_GE(paths.size(), 2 * cycle.size() + 1);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 15),
            cycle + cycle + std::vector<std::string>{"/api/instance-info"});
  const auto status = dash->requests("/api/status");
  EXPECT_EQ(status[0].header("Cookie"), std::string("admin_pin=") + kPin);
  EXPECT_FALSE(status[0].header("X-Bridge-Token").has_value());
}

TEST_F(Supervisor, UrlChangeRestartsOnceAndKillsTheOldForwarderFirst) {
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), ready(kUrl2)});
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl2);
  wait_started(2);
  stop_and_wait();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress{6}", "info Vast.ai-URL gewechselt — restart ffmpeg"} +
                streaming(kUrl2) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
  ASSERT_EQ(ffmpeg.starts().size(), 2u);
  EXPECT_EQ(ffmpeg.argv(ffmpeg.starts()[1]).back(), kUrl2);
  // TearDown: the second started only after the first was gone (no overlap).
}

const std::vector<std::string> kStopsFfmpeg = {"warn Vast.ai nicht ready — stoppe ffmpeg",
                                               "status polling Warte auf Vast.ai..."};
// A stop because the dashboard gave no usable answer says so.
const std::vector<std::string> kSilenceStopsFfmpeg = {"warn Dashboard nicht erreichbar — stoppe ffmpeg",
                                                      "status polling Warte auf Dashboard..."};

struct FailedPoll {
  const char* name;
  test::Answer answer;
  std::vector<std::string> logged;  // what the failed poll itself logs
  std::vector<std::string> stop = kStopsFfmpeg;
  std::string cause = "cause instance Wartet auf Vast.ai";  // the diagnosis after that poll
};
void PrintTo(const FailedPoll& c, std::ostream* os) { *os << c.name; }

class FailedPollWhileStreaming : public Supervisor,
                                 public ::testing::WithParamInterface<FailedPoll> {};

TEST_P(FailedPollWhileStreaming, StopsTheForwarderAndTheNextGoodPollRestartsIt) {
  const FailedPoll& c = GetParam();
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), c.answer, ready(kUrl)});
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  stop_and_wait();

  expect_events(kStart + streaming(kUrl) + std::vector<std::string>{"progress{6}"} + c.logged + c.stop +
                std::vector<std::string>{"progress{6}"} + streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
  ASSERT_EQ(ffmpeg.starts().size(), 2u);
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, c.cause), said.end()) << joined(said);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "cause none ");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedPollWhileStreaming,
    ::testing::Values(
        FailedPoll{"status_401", {.status = 401}, {"error Bridge-Token abgelehnt (401)"}, kStopsFfmpeg,
                   "cause dashboard Dashboard lehnt das Bridge-Token ab"},
        FailedPoll{"status_404", {.status = 404}, {}},
        FailedPoll{"status_403", {.status = 403}, {"warn Dashboard 403 Forbidden"}, kStopsFfmpeg,
                   "cause dashboard Dashboard lehnt das Bridge-Token ab"},
        // No usable answer while the ingest takes nothing (the stand-in holds no
        // connection): stopped too, and the line says why.
        FailedPoll{"status_503", {.status = 503}, {"warn Dashboard 503 Service Unavailable"}, kSilenceStopsFfmpeg,
                   "cause dashboard Dashboard nicht erreichbar"},
        FailedPoll{"status_599", {.status = 599}, {"warn Dashboard 599 <unknown status code>"}, kSilenceStopsFfmpeg,
                   "cause dashboard Dashboard nicht erreichbar"},
        FailedPoll{"bad_body", {.status = 200, .body = "{\"state\":"}, {}, kSilenceStopsFfmpeg,
                   "cause dashboard Dashboard nicht erreichbar"},
        FailedPoll{"no_state", {.status = 200, .body = R"({"rtmp_url":"rtmp://x/y"})"}, {}, kSilenceStopsFfmpeg,
                   "cause dashboard Dashboard nicht erreichbar"},
        FailedPoll{"ready_url_null", {.status = 200, .body = R"({"state":"ready","rtmp_url":null})"}, {}},
        FailedPoll{"ready_without_url", {.status = 200, .body = R"({"state":"ready"})"}, {}},
        FailedPoll{"other_case_ready", {.status = 200, .body = R"({"state":"Ready","rtmp_url":"rtmp://127.0.0.1:1/x"})"}, {}},
        FailedPoll{"option_as_url", ready("-y"),
                   {"error Ungültige Ingest-URL vom Dashboard (keine rtmp://- oder rtmps://-URL): -y"}, kStopsFfmpeg,
                   "cause dashboard Dashboard nennt keine gültige Ingest-URL"},
        FailedPoll{"file_path_as_url", ready("/tmp/quorvel-out.flv"),
                   {"error Ungültige Ingest-URL vom Dashboard (keine rtmp://- oder rtmps://-URL): "
                    "/tmp/quorvel-out.flv"},
                   kStopsFfmpeg, "cause dashboard Dashboard nennt keine gültige Ingest-URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervisor, DashboardGoneWhileStreamingStopsTheForwarder) {
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  dash.reset();  // connection refused from now on
  wait_for("warn Dashboard nicht erreichbar — stoppe ffmpeg");
  app().shell.wait_for([](const auto& evs) {
    size_t n = 0;
    for (const auto& e : evs) n += test::describe(e).starts_with("warn Dashboard-Verbindung: ") ? 1 : 0;
    return n >= 2;
  }, 20s);
  stop_and_wait();

  // The second failure finds no forwarder: its log line only, no status.
  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "~warn Dashboard-Verbindung: ",
                                         "warn Dashboard nicht erreichbar — stoppe ffmpeg",
                                         "status polling Warte auf Dashboard...",
                                         "~warn Dashboard-Verbindung: ", "info Stop angefordert"} +
                kStopped);
}

// The dashboard URL points at an address that redirects elsewhere (http:// to https://,
// another host): the token and PIN stay behind, every poll is refused, and the log
// says once why, naming the new address.
TEST_F(Supervisor, RedirectToAnotherAddressIsReportedOnceAndTheSecretsStayBehind) {
  test::DashboardDouble moved;
  moved.script("/api/instance-info", test::Answer{.status = 401});
  moved.script("/api/status", test::Answer{.status = 401});
  for (const char* path : {"/api/instance-info", "/api/status"}) {
    dash->script(path, test::Answer{.status = 307, .location = moved.base_url() + path});
  }
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("error Bridge-Token abgelehnt (401)", 3);
  stop_and_wait();

  const std::string warned = "warn Dashboard leitet auf " + moved.base_url() +
                             " um — Token/PIN dorthin nicht gesendet, Dashboard-URL prüfen";
  expect_events(kStart + std::vector<std::string>{warned, "error Bridge-Token abgelehnt (401)",
                                                  "error Bridge-Token abgelehnt (401)",
                                                  "error Bridge-Token abgelehnt (401)", "info Stop angefordert"} +
                kStopped);
  ASSERT_GE(moved.requests().size(), 2u * 7u + 1u);  // two whole cycles and a poll
  for (const auto& r : moved.requests()) {
    EXPECT_FALSE(r.header("X-Bridge-Token").has_value()) << r.path;
    EXPECT_FALSE(r.header("Cookie").has_value()) << r.path;
  }
}

struct ForwarderEnd {
  const char* name;
  bool by_signal;
  std::string logged;
};
void PrintTo(const ForwarderEnd& c, std::ostream* os) { *os << c.name; }

class ForwarderEnds : public Supervisor, public ::testing::WithParamInterface<ForwarderEnd> {};

// The end is reported when it happens, before the next poll, and the poll after the
// pause (2 ticks) starts the new forwarder; not a whole cycle later.
TEST_P(ForwarderEnds, IsReportedAtOnceAndReplacedAfterThePause) {
  const ForwarderEnd& c = GetParam();
  tick = 100ms;  // a 3-second cycle: far from the pause, whatever the machine's load
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events();
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  const pid_t first = ffmpeg.starts()[0];
  if (c.by_signal) {
    ASSERT_EQ(::kill(first, SIGKILL), 0);
  } else {
    ASSERT_TRUE(ffmpeg.exit_with(1));
  }
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  stop_and_wait();

  // At most the wait's fetch after its fifth tick comes between the end and the new start.
  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", c.logged, "status polling Wiederverbinden...",
                                         "progress?"} +
                streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
  EXPECT_TRUE(test::gone(first));
  const auto ended = timeline->of([](const std::string& e) { return e == "status polling Wiederverbinden..."; });
  const auto starts = timeline->of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ended[0].probe, 1u) << "seen before the next poll";
  EXPECT_EQ(starts[1].probe, 2u) << "the next poll starts the new forwarder";
  EXPECT_GE(starts[1].at - ended[0].at, kFirstPauseTicks * tick);
}

INSTANTIATE_TEST_SUITE_P(Table, ForwarderEnds,
                         ::testing::Values(ForwarderEnd{"exit_code_1", false, "warn ffmpeg beendet (rc=1)"},
                                           ForwarderEnd{"killed", true,
                                                        "warn ffmpeg beendet (rc=–, Signal 9)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a publisher away for good looks like: every forwarder ends at once. Each end is
// reported, and the next start follows one poll later, after 2, 3, … 10, 10 ticks.
TEST_F(Supervisor, ForwarderEndingAtOnceIsRetriedWithGrowingPausesAndOnePollEach) {
  tick = 50ms;  // five ticks: far longer than the test's answer to a start
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events_and_fetches();
  ASSERT_TRUE(call("start_bridge").has_value());
  for (size_t n = 1; n <= 11; ++n) end_after_its_fetch(*timeline, n);
  wait_for("status polling Wiederverbinden...", 11);
  wait_started(12);
  stop_and_wait();

  const auto starts = timeline->of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
  const auto ends = timeline->of([](const std::string& e) { return e == "warn ffmpeg beendet (rc=1)"; });
  ASSERT_GE(ends.size(), 11u);
  ASSERT_GE(starts.size(), ends.size());
  for (size_t n = 0; n + 1 < ends.size() && n + 1 < starts.size(); ++n) {
    SCOPED_TRACE("end " + std::to_string(n + 1));
    const int pause = std::min(kFirstPauseTicks + static_cast<int>(n), kMaxPauseTicks);
    EXPECT_GE(starts[n + 1].at - ends[n].at, pause * tick);
    EXPECT_EQ(polls_of(starts[n + 1]), polls_of(ends[n]) + 1) << "one poll per pause";
    // From above, counted in ticks through the wait's progress fetches asked for in the
    // pause (one after every fifth tick; the next poll's own comes after the start; the
    // one after the last poll was asked for before the end, even if its answer comes
    // after it), which a loaded machine cannot stretch: a pause of p ticks holds at
    // most ceil(p/5) of them, so a pause of 10 where 2 is due (two in any ten ticks)
    // shows.
    EXPECT_LE(fetches_of(starts[n + 1]) - fetches_of(ends[n]),
              (pause + kProgressEveryTicks - 1) / kProgressEveryTicks)
        << "the pause is longer than " << pause << " ticks";
  }
  // Each start reported streaming, then the end and the reconnecting status, in order.
  const auto got = events();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != "warn ffmpeg beendet (rc=1)") continue;
    ASSERT_LT(i + 1, got.size());
    EXPECT_EQ(got[i + 1], "status polling Wiederverbinden...");
  }
}

// Nine quick ends grow the pause to its longest (10 ticks); then a forwarder runs for
// more than 30 ticks (a whole cycle: the dashboard is polled again meanwhile), and its
// end is a first end again: the next poll comes after 2 ticks. Counted through the
// wait's progress fetches, as above: at most one in 2 ticks, always two in 10.
TEST_F(Supervisor, ARunLongerThan30TicksStartsThePausesAnew) {
  tick = 50ms;
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events_and_fetches();
  ASSERT_TRUE(call("start_bridge").has_value());
  for (size_t n = 1; n <= 9; ++n) end_after_its_fetch(*timeline, n);
  wait_started(10);
  const size_t polls = dash->requests("/api/instance-info").size();
  ASSERT_TRUE(test::eventually([&] { return dash->requests("/api/instance-info").size() > polls; }))
      << "no poll a cycle later";
  ASSERT_TRUE(ffmpeg.exit_with(1));
  wait_started(11);
  stop_and_wait();

  const auto starts = timeline->of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
  const auto ends = timeline->of([](const std::string& e) { return e == "warn ffmpeg beendet (rc=1)"; });
  ASSERT_EQ(ends.size(), 10u) << joined(events());
  ASSERT_EQ(starts.size(), 11u) << joined(events());
  EXPECT_EQ(fetches_of(starts[9]) - fetches_of(ends[8]), 2u) << "the ninth pause is not 10 ticks";
  EXPECT_LE(fetches_of(starts[10]) - fetches_of(ends[9]), 1u) << "the pause after the long run is not 2 ticks";
  EXPECT_EQ(polls_of(starts[10]), polls_of(ends[9]) + 1) << "one poll after the pause";
}

// stop_bridge while the bridge waits out the pause (real one-second tick: a pause of
// two seconds): the run ends at once, no further poll and no new start.
TEST_F(Supervisor, StopDuringThePauseEndsTheRunWithinASecond) {
  tick = App::kDefaultTick;
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  ASSERT_TRUE(ffmpeg.exit_with(1));
  wait_for("status polling Wiederverbinden...");
  ASSERT_TRUE(call("stop_bridge").has_value());
  EXPECT_TRUE(app().shell.wait_for([](const auto& evs) { return test::count_log(evs, "Bridge beendet") == 1; }, 1s))
      << joined(events());
  wait_for("info Bridge beendet");

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "warn ffmpeg beendet (rc=1)", "status polling Wiederverbinden...",
                                         // The poll's progress fetch may answer after the
                                         // forwarder's end, or even after the stop request
                                         // (a slow machine, a sanitizer build).
                                         "progress?", "info Stop angefordert", "progress?"} +
                kStopped);
  EXPECT_EQ(dash->requests("/api/instance-info").size(), 1u);
  EXPECT_EQ(ffmpeg.starts().size(), 1u);
}

// The forwarder ends while the dashboard no longer reports the instance ready: the end
// is reported as such, the poll after the pause starts nothing and takes back the
// "Wiederverbinden..." once (no new forwarder is coming), and later polls report nothing.
TEST_F(Supervisor, ForwarderEndingWhileNotReadyIsReportedAndNothingStarts) {
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), test::Answer{.status = 404}});
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  ASSERT_TRUE(ffmpeg.exit_with(1));
  wait_for("status polling Wiederverbinden...");
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 4));
  stop_and_wait();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "warn ffmpeg beendet (rc=1)", "status polling Wiederverbinden...",
                                         "progress*", "status polling Warte auf Vast.ai...", "progress*",
                                         "info Stop angefordert", "progress*"} +
                kStopped);
  EXPECT_EQ(ffmpeg.starts().size(), 1u);
}

TEST_F(Supervisor, FfmpegNotFoundIsAnErrorEveryCycleAndPollingGoesOn) {
  cfg.ffmpeg_path = (bin.path() / "no-ffmpeg").string();
  // Two cycles report the target, then none: the error repeats exactly twice.
  dash->script("/api/instance-info",
               std::vector<test::Answer>{ready(kUrl), ready(kUrl), test::Answer{.status = 404}});
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 4));
  stop_and_wait();

  const std::vector<std::string> failed = {"error ffmpeg-Start: No such file or directory",
                                           "status error ffmpeg-Fehler: No such file or directory"};
  expect_events(kStart + failed + std::vector<std::string>{"progress{6}"} + failed +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
}

// A forwarder start that fails is no end state: the next good start moves on to
// Streaming. The program is taken away for the first start and put back for the next.
TEST_F(Supervisor, FailedStartThenAGoodOneMovesFromErrorToStreaming) {
  const fs::path away = bin.path() / "ffmpeg.away";
  fs::rename(ffmpeg.program(), away);
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status error ffmpeg-Fehler: No such file or directory");
  fs::rename(away, ffmpeg.program());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  stop_and_wait();

  expect_events(kStart +
                std::vector<std::string>{"error ffmpeg-Start: No such file or directory",
                                         "status error ffmpeg-Fehler: No such file or directory",
                                         "progress{6}"} +
                streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
}

// Streaming A, the start for B fails, A is reported again: the URL of the last good
// start was kept, so A starts again as a plain start, not as a change of URL.
TEST_F(Supervisor, FailedStartForANewUrlKeepsTheOldOne) {
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), ready(kUrl2), ready(kUrl)});
  const fs::path away = bin.path() / "ffmpeg.away";
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  fs::rename(ffmpeg.program(), away);
  wait_for("status error ffmpeg-Fehler: No such file or directory");
  fs::rename(away, ffmpeg.program());
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  stop_and_wait();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress{6}", "info Vast.ai-URL gewechselt — restart ffmpeg",
                                         "error ffmpeg-Start: No such file or directory",
                                         "status error ffmpeg-Fehler: No such file or directory",
                                         "progress{6}"} +
                streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
  EXPECT_EQ(test::count_log(app().shell.events(), "Vast.ai-URL gewechselt — restart ffmpeg"), 1u);
  EXPECT_EQ(ffmpeg.argv(ffmpeg.starts()[1]).back(), kUrl);
}

// stop_bridge empties the handle at once, so start_bridge can start a new run while the
// old one is still in its end sequence (held there by the test). The new run must not
// start a second forwarder while the old one's is alive, and each run's events keep
// their order.
TEST_F(Supervisor, NewStartWhileTheOldRunEndsNeverRunsTwoForwarders) {
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);

  // Shared with the hook, which may outlive this scope when an assertion ends the test.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  app().shell.set_before_emit([gate](const test::RecordedEvent& e) {
    if (e.name != "log-line" || e.payload.at("msg") != "Beende Bridge...") return;
    std::unique_lock lock(gate->mutex);
    if (gate->held) return;  // only the first run's end is held
    gate->held = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 20s, [&] { return gate->released; });
  });
  auto release = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->cv.notify_all();
  };
  ASSERT_TRUE(call("stop_bridge").has_value());
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->held; }));
  }
  ASSERT_TRUE(call("start_bridge").has_value());
  // Given time, a second forwarder would start now, beside the first.
  EXPECT_FALSE(test::eventually([&] { return ffmpeg.starts().size() > 1; }, 1500ms))
      << "a second forwarder started while the first was alive";
  release();
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  stop_and_wait();
  wait_for("info Bridge beendet", 2);
  app().shell.set_before_emit({});

  // The first run ends before the second begins.
  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped +
                kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
}

struct SlowRequest {
  const char* name;
  std::string path;
  std::vector<std::string> before_stop;
};
void PrintTo(const SlowRequest& c, std::ostream* os) { *os << c.name; }

class StopDuringSlowRequest : public Supervisor, public ::testing::WithParamInterface<SlowRequest> {};

TEST_P(StopDuringSlowRequest, CancelsItAndEndsAtOnce) {
  const SlowRequest& c = GetParam();
  dash->script("/api/instance-info", ready(kUrl));
  auto slow = c.path == "/api/status" ? test::Answer{.status = 200, .body = R"({"state":"x"})"}
                                      : ready(kUrl);
  slow.delay = 120s;  // far beyond the wait below: only a cancel ends it in time
  dash->script(c.path, slow);
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(dash->wait_for_requests(c.path, 1));
  if (!c.before_stop.empty()) wait_started(1);
  stop_and_wait();

  expect_events(kStart + c.before_stop + std::vector<std::string>{"info Stop angefordert"} + kStopped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopDuringSlowRequest,
    ::testing::Values(SlowRequest{"poll", "/api/instance-info", {}},
                      SlowRequest{"progress", "/api/status", streaming(kUrl)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervisor, StopTwiceAndStopWithoutStart) {
  dash->script("/api/instance-info", test::Answer{.status = 404});
  EXPECT_EQ(call("stop_bridge"), std::unexpected(std::string("Bridge läuft nicht.")));
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 1));
  ASSERT_TRUE(call("stop_bridge").has_value());
  EXPECT_EQ(call("stop_bridge"), std::unexpected(std::string("Bridge läuft nicht.")));
  wait_for("info Bridge beendet");
  // The progress fetch that follows the poll may still be under way when the stop comes.
  expect_events(kStart + std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);

  // Once stopped, the bridge can be started again.
  ASSERT_TRUE(call("start_bridge").has_value());
  stop_and_wait();
  wait_for("info Bridge beendet", 2);
}

TEST_F(Supervisor, SecondStartIsRefusedAndLeavesTheRunningTaskAlone) {
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  EXPECT_EQ(call("start_bridge"), std::unexpected(std::string("Bridge läuft bereits.")));
  wait_for("status streaming Stream aktiv → " + kUrl);
  EXPECT_EQ(call("start_bridge"), std::unexpected(std::string("Bridge läuft bereits.")));
  wait_started(1);
  stop_and_wait();
  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} + kStopped);
  EXPECT_EQ(ffmpeg.starts().size(), 1u);
}

class BlankLocalUrl : public Supervisor, public ::testing::WithParamInterface<const char*> {};

TEST_P(BlankLocalUrl, IsRefusedAndStartsNothing) {
  cfg.local_rtmp = GetParam();
  EXPECT_EQ(call("start_bridge"),
            std::unexpected(std::string("Bitte zuerst lokale RTMP-URL einstellen.")));
  EXPECT_EQ(call("stop_bridge"), std::unexpected(std::string("Bridge läuft nicht.")));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(dash->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BlankLocalUrl, ::testing::Values("", "   ", "\t \u3000\u00a0"));

TEST_F(Supervisor, QuitWhileStreamingRunsTheEndSequence) {
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  quorvel::shutdown(app().app);  // what the window shell does when it closes

  expect_events(kStart + streaming(kUrl) + std::vector<std::string>{"progress*"} + kStopped);
  for (pid_t pid : ffmpeg.starts()) EXPECT_TRUE(test::gone(pid));
  EXPECT_FALSE(app().app.state().bridge_stop.with([](auto& slot) { return slot.has_value(); }));
}

TEST_F(Supervisor, SettingsSavedWhileRunningDoNotReachTheTask) {
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), ready(kUrl2)});
  ASSERT_TRUE(call("start_bridge").has_value());
  wait_for("status streaming Stream aktiv → " + kUrl);
  app().app.state().config.with([](Config& c) { c.local_rtmp = "rtmp://127.0.0.1:1/changed"; });
  wait_for("status streaming Stream aktiv → " + kUrl2);
  wait_started(2);
  stop_and_wait();
  ASSERT_EQ(ffmpeg.starts().size(), 2u);
  EXPECT_EQ(ffmpeg.argv(ffmpeg.starts()[1])[8], cfg.local_rtmp);
}

TEST_F(Supervisor, FailedClientCreationEndsNormallyAndReleasesOnlyItsOwnHandle) {
  const auto failing = [](std::chrono::milliseconds) -> std::expected<std::unique_ptr<HttpClient>, std::string> {
    return std::unexpected(std::string("keine Verbindung möglich"));
  };
  const std::vector<std::string> expected =
      kStart + std::vector<std::string>{"error HTTP-Client init: keine Verbindung möglich",
                                        "status error HTTP-Client-Fehler"} +
      kStopped;

  // Its own handle in the slot (as start_bridge leaves it): emptied, so a new start works.
  StopSource own;
  app().app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own); });
  run_bridge_loop(app().app, cfg, own, StopToken{}, failing);
  expect_events(expected);
  EXPECT_FALSE(app().app.state().bridge_stop.with([](auto& slot) { return slot.has_value(); }));

  // Another run's handle in the slot: left alone, and that run is not signalled.
  app().shell.clear();
  StopSource other;
  app().app.state().bridge_stop.with([&](auto& slot) { slot.emplace(other); });
  run_bridge_loop(app().app, cfg, StopSource{}, StopToken{}, failing);
  expect_events(expected);
  EXPECT_TRUE(app().app.state().bridge_stop.with([](auto& slot) { return slot.has_value(); }));
  EXPECT_FALSE(other.stop_requested());
  app().app.state().bridge_stop.with([](auto& slot) { slot.reset(); });
  EXPECT_TRUE(dash->requests().empty());
}

// Commands that run while the quit begins (they were on the lane already) start no
// task any more: the page hears why, and no handle of a run that never started is left.
TEST_F(Supervisor, CommandsThatWouldStartATaskOnceTheQuitBeganAreRefused) {
  app().app.runtime().begin_quit();
  for (const char* name : {"start_bridge", "start_vastai", "stop_vastai", "export_report"}) {
    EXPECT_EQ(call(name), std::unexpected("Befehl `" + std::string(name) +
                                          "` nicht ausgeführt: die Anwendung wird beendet"));
  }
  EXPECT_FALSE(app().app.state().bridge_stop.with([](auto& slot) { return slot.has_value(); }));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(dash->requests().empty());
}

// A client whose every request throws, as a fault deep inside a cycle would.
class ThrowingClient final : public HttpClient {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest&, StopToken) override {
    throw std::runtime_error("Testfehler im Zyklus");
  }
};

TEST_F(Supervisor, ACycleThatThrowsEndsTheRunAndANewStartWorks) {
  dash->script("/api/instance-info", test::Answer{.status = 404});
  const auto throwing = [](std::chrono::milliseconds) -> std::expected<std::unique_ptr<HttpClient>, std::string> {
    return std::make_unique<ThrowingClient>();
  };
  // Its handle in the slot, as start_bridge leaves it.
  StopSource own;
  app().app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own); });
  run_bridge_loop(app().app, cfg, own, StopToken{}, throwing);
  expect_events(kStart + std::vector<std::string>{"error Bridge-Fehler: Testfehler im Zyklus"} + kStopped);
  EXPECT_FALSE(app().app.state().bridge_stop.with([](auto& slot) { return slot.has_value(); }));

  ASSERT_TRUE(call("start_bridge").has_value()) << "the thrown run left its handle behind";
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 1));
  stop_and_wait();
}

// --- the relay meter -------------------------------------------------------------------

const std::string kIngestPeer = "127.0.0.1:19350";  // kUrl's endpoint

// Counters as the operating system would give them for a forwarder: OBS's connection
// brings 50 kB more at every reading; the ingest acknowledges as much while
// `ingest_takes` holds, and nothing new otherwise (its connection is still seen).
TcpCounterReader counters(std::shared_ptr<std::atomic<bool>> ingest_takes) {
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto acked = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [received, acked, ingest_takes](pid_t) -> std::expected<std::vector<TcpConnectionCounters>, std::string> {
    const std::uint64_t source = received->fetch_add(50'000) + 50'000;
    const std::uint64_t ingest = *ingest_takes ? acked->fetch_add(50'000) + 50'000 : acked->load();
    return std::vector<TcpConnectionCounters>{
        {"127.0.0.1:1935", source, 300, "127.0.0.1:50001", TcpState::Established},
        {kIngestPeer, 200, ingest, "127.0.0.1:50002", TcpState::Established}};
  };
}
TcpCounterReader fake_counters(bool flowing) { return counters(std::make_shared<std::atomic<bool>>(flowing)); }

// OBS publishing on the local server, as far as the supervisor's probe can tell: the
// stand-in world has no server whose connections the real watch could read.
PublisherProbeFactory obs_publishing() {
  class Present final : public PublisherProbe {
   public:
    std::optional<bool> publisher_present() const override { return true; }
  };
  return [](const std::string&, std::function<void()>) { return std::make_unique<Present>(); };
}

const std::string kStall = "warn ffmpeg hängt: seit 10 s kommt beim Ingest nichts an — Neustart";

// A relay whose ingest connection is seen but acknowledges nothing while OBS sends is
// shown amber, and after ten seconds is ended and replaced like a forwarder that ended.
// The meter's events come only while a forwarder runs, the first right after its status.
TEST_F(Supervisor, ARelayWhoseIngestAcknowledgesNothingIsShownAmberThenEndedAfterTenSecondsAndReplaced) {
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events();
  start_with({.reader = fake_counters(false), .publisher = obs_publishing()});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  const pid_t first = ffmpeg.starts()[0];
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  wait_for(kKnockAnswered + " (127.0.0.1:50002 → 127.0.0.1:19350)");
  // The second forwarder's meter reports from its own thread; its first event is awaited.
  ASSERT_TRUE(app().shell.wait_for(
      [](const auto& evs) {
        size_t streams = 0;
        for (const auto& e : evs) {
          const std::string said = test::describe(e);
          if (said.starts_with("status streaming")) ++streams;
          if (streams == 2 && said.starts_with("meter ")) return true;
        }
        return false;
      },
      20s))
      << joined(all_events());
  stop_run();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", kStall, "warn ffmpeg beendet (rc=–, Signal 9)",
                                         "status polling Wiederverbinden...", "progress*"} +
                streaming(kUrl) + std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} +
                kStopped);
  EXPECT_TRUE(test::gone(first));
  const auto streams = timeline->of([](const std::string& e) { return e.starts_with("status streaming"); });
  const auto stalls = timeline->of([&](const std::string& e) { return e == kStall; });
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_GE(stalls[0].at - streams[0].at, kRelayStallAfter);
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, "cause ingest Ingest nimmt nichts an"), said.end()) << joined(said);
  // The stalled connection's old end is knocked from, once, and the answer logged.
  const std::vector<ConnectionEnds> once{{"127.0.0.1:50002", "127.0.0.1:19350"}};
  EXPECT_EQ(knocks_->with([](auto& v) { return v; }), once);
  const auto all = all_events();
  const auto stall = std::ranges::find(all, kStall);
  const auto knocked = std::ranges::find_if(all, [](const std::string& e) { return e.starts_with(kKnockAnswered); });
  ASSERT_NE(knocked, all.end()) << joined(all);
  EXPECT_GT(knocked, stall);
  EXPECT_EQ(*knocked, kKnockAnswered + " (127.0.0.1:50002 → 127.0.0.1:19350)");

  // The meter's lines: only while a forwarder runs; the first run's turn amber before
  // its end, and none comes after the stall ended it.
  std::vector<std::vector<std::string>> runs;
  bool running = false;
  for (const auto& e : all_events()) {
    if (e.starts_with("status ")) {
      running = e.starts_with("status streaming");
      if (running) runs.emplace_back();
      continue;
    }
    if (!e.starts_with("meter ")) continue;
    EXPECT_TRUE(running) << e << " while no forwarder runs\n" << joined(all_events());
    if (running) runs.back().push_back(e.substr(0, e.find(' ', 6)));
  }
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0].front(), "meter connecting") << joined(runs[0]);
  EXPECT_EQ(runs[0].back(), "meter stalled") << joined(runs[0]);
  ASSERT_FALSE(runs[1].empty());
  EXPECT_EQ(runs[1].front(), "meter connecting");
}

// --- the dashboard's outages ------------------------------------------------------------

struct OutageCase {
  const char* name;
  std::vector<test::Answer> during;  // the polls after the one that starts the relay
  bool flowing;                      // the ingest acknowledges data meanwhile
  std::vector<std::string> logged;   // pattern from the first failed poll on
  bool kept;                         // the first forwarder runs to the end
  std::string cause;                 // the diagnosis meanwhile
  std::chrono::milliseconds client_timeout = kBridgeHttpTimeout;
};
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class DashboardOutage : public Supervisor, public ::testing::WithParamInterface<OutageCase> {
 protected:
  // A 3-second cycle: the meter has read the counters (once a second) before the
  // second poll, whatever the machine's load.
  void SetUp() override {
    Supervisor::SetUp();
    tick = 100ms;
  }
};

const std::string kKept503 = "warn Dashboard nicht erreichbar (503 Service Unavailable) — Stream läuft weiter";
const std::string kBack = "~info Dashboard wieder erreichbar nach ";
const std::string kFlowingOn = "cause dashboard Dashboard nicht erreichbar — Stream läuft weiter";
const std::string kSilentStopped = "cause dashboard Dashboard nicht erreichbar";

// While the ingest takes the stream, no usable answer keeps the relay for the whole
// outage (logged once, and once when the dashboard is back), and the dashboard is asked
// every five ticks meanwhile; while nothing flows, or on a real answer, the forwarder is
// stopped as before, and a stop for silence says so.
TEST_P(DashboardOutage, KeepsAFlowingRelayForTheWholeOutageAndOnlyARealAnswerStopsIt) {
  const OutageCase& c = GetParam();
  std::vector<test::Answer> answers = {ready(kUrl)};
  answers.insert(answers.end(), c.during.begin(), c.during.end());
  answers.push_back(ready(kUrl));
  dash->script("/api/instance-info", answers);
  start_with({.reader = fake_counters(c.flowing)}, c.client_timeout);
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", answers.size() + 1, 40s));
  stop_run();

  const std::vector<std::string> got = events_but_progress();
  const std::vector<std::string> tail = c.kept ? std::vector<std::string>{} : streaming(kUrl);
  const std::vector<std::string> pattern =
      kStart + streaming(kUrl) + c.logged + tail + std::vector<std::string>{"info Stop angefordert"} + kStopped;
  EXPECT_TRUE(matches(got, 0, pattern, 0)) << "got:\n" << joined(got) << "expected:\n" << joined(pattern);
  EXPECT_EQ(ffmpeg.starts().size(), c.kept ? 1u : 2u) << joined(got);
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, c.cause), said.end()) << joined(said);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "cause none ");

  // During a kept outage the next poll comes five ticks after the answer: the fetch
  // right after the poll and the one after the fifth tick lie between, where a whole
  // cycle holds six.
  const auto requests = dash->requests();
  size_t poll = 0;
  for (size_t i = 0; i < requests.size() && c.kept; ++i) {
    if (requests[i].path != "/api/instance-info") continue;
    if (++poll < 2 || poll > c.during.size() + 1) continue;
    size_t fetches = 0;
    size_t k = i + 1;
    for (; k < requests.size() && requests[k].path == "/api/status"; ++k) ++fetches;
    ASSERT_LT(k, requests.size());
    EXPECT_EQ(fetches, 2u) << "poll " << poll << " was not repeated five ticks later";
  }
}

const test::Answer kHung = {.status = 200, .body = R"({"state":"ready","rtmp_url":")" + kUrl + R"("})",
                            .delay = 2s};

INSTANTIATE_TEST_SUITE_P(
    Table, DashboardOutage,
    ::testing::Values(
        OutageCase{"status_503_flowing", {{.status = 503}, {.status = 503}, {.status = 503}}, true,
                   {kKept503, kBack}, true, kFlowingOn},
        OutageCase{"status_500_flowing", {{.status = 500}, {.status = 500}}, true,
                   {"warn Dashboard nicht erreichbar (500 Internal Server Error) — Stream läuft weiter", kBack}, true,
                   kFlowingOn},
        OutageCase{"status_429_flowing", {{.status = 429}, {.status = 429}}, true,
                   {"warn Dashboard nicht erreichbar (429 Too Many Requests) — Stream läuft weiter", kBack}, true,
                   kFlowingOn},
        OutageCase{"maintenance_page_flowing",
                   {{.status = 200, .body = "<html>Wartung</html>", .content_type = "text/html"},
                    {.status = 200, .body = R"({"rtmp_url":"rtmp://x/y"})"}},
                   true,
                   {"warn Dashboard nicht erreichbar (Antwort ist kein Instanz-Datensatz) — Stream läuft weiter",
                    kBack},
                   true, kFlowingOn},
        OutageCase{"hung_flowing", {kHung, kHung}, true, {"~warn Dashboard nicht erreichbar (", kBack}, true,
                   kFlowingOn, 300ms},
        OutageCase{"status_503_nothing_flows", {{.status = 503}}, false,
                   std::vector<std::string>{"warn Dashboard 503 Service Unavailable"} + kSilenceStopsFfmpeg, false,
                   kSilentStopped},
        OutageCase{"maintenance_page_nothing_flows", {{.status = 200, .body = "<html>Wartung</html>"}}, false,
                   kSilenceStopsFfmpeg, false, kSilentStopped},
        OutageCase{"hung_nothing_flows", {kHung}, false,
                   std::vector<std::string>{"~warn Dashboard-Verbindung: "} + kSilenceStopsFfmpeg, false,
                   kSilentStopped, 300ms},
        OutageCase{"status_401_flowing", {{.status = 401}}, true,
                   std::vector<std::string>{"error Bridge-Token abgelehnt (401)"} + kStopsFfmpeg, false,
                   "cause dashboard Dashboard lehnt das Bridge-Token ab"},
        OutageCase{"status_403_flowing", {{.status = 403}}, true,
                   std::vector<std::string>{"warn Dashboard 403 Forbidden"} + kStopsFfmpeg, false,
                   "cause dashboard Dashboard lehnt das Bridge-Token ab"},
        OutageCase{"status_404_flowing", {{.status = 404}}, true, kStopsFfmpeg, false,
                   "cause instance Wartet auf Vast.ai"},
        OutageCase{"not_ready_flowing", {{.status = 200, .body = R"({"state":"starting"})"}}, true, kStopsFfmpeg,
                   false, "cause instance Wartet auf Vast.ai"},
        OutageCase{"ready_without_url_flowing", {{.status = 200, .body = R"({"state":"ready"})"}}, true,
                   kStopsFfmpeg, false, "cause instance Wartet auf Vast.ai"}),
    [](const auto& info) { return std::string(info.param.name); });

// No answer at all (the dashboard is gone, connections refused) while the ingest takes
// the stream: kept however many polls it lasts; back on the same address, it is asked
// again within five ticks and the log says after how long.
TEST_F(DashboardOutage, ADashboardThatIsGoneKeepsTheRelayUntilItIsBack) {
  dash->script("/api/instance-info", ready(kUrl));
  start_with({.reader = fake_counters(true)});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  const int port = dash->port();
  dash.reset();  // connection refused from now on
  // Two more rate lines: four seconds at least, eight outage polls of five ticks.
  const auto meter_lines = [&] {
    size_t n = 0;
    for (const auto& e : all_events()) n += e.starts_with("meter ") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(app().shell.wait_for([](const auto& evs) {
    for (const auto& e : evs) {
      if (test::describe(e).starts_with("warn Dashboard nicht erreichbar (")) return true;
    }
    return false;
  }, 20s));
  const size_t seen = meter_lines();
  ASSERT_TRUE(test::eventually([&] { return meter_lines() >= seen + 2; }, 20s));
  test::DoubleOptions same_address;
  same_address.port = port;
  dash = std::make_unique<test::DashboardDouble>(same_address);
  dash->script("/api/status", test::Answer{.status = 200, .body = R"({"state":"ready"})"});
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 2, 20s));
  stop_run();

  const std::vector<std::string> got = events_but_progress();
  const std::vector<std::string> pattern =
      kStart + streaming(kUrl) +
      std::vector<std::string>{"~warn Dashboard nicht erreichbar (", kBack, "info Stop angefordert"} + kStopped;
  EXPECT_TRUE(matches(got, 0, pattern, 0)) << "got:\n" << joined(got);
  EXPECT_EQ(ffmpeg.starts().size(), 1u);
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, kFlowingOn), said.end()) << joined(said);
}

// The ingest stops taking data during a kept outage: from five seconds after its last
// acknowledgement the Part's rule applies again, and the stop says it was the silence.
TEST_F(DashboardOutage, AnOutageThatOutlastsTheFlowStopsTheForwarderForTheSilence) {
  auto takes = std::make_shared<std::atomic<bool>>(true);
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), {.status = 503}});
  start_with({.reader = counters(takes)});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  wait_for(kKept503);
  *takes = false;
  wait_for("warn Dashboard nicht erreichbar — stoppe ffmpeg");
  stop_run();

  const std::vector<std::string> got = events_but_progress();
  const std::vector<std::string> pattern =
      kStart + streaming(kUrl) +
      std::vector<std::string>{kKept503, "warn Dashboard 503 Service Unavailable"} + kSilenceStopsFfmpeg +
      std::vector<std::string>{"info Stop angefordert"} + kStopped;
  EXPECT_TRUE(matches(got, 0, pattern, 0)) << "got:\n" << joined(got);
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, kSilentStopped), said.end()) << joined(said);
}

// --- nothing the dashboard does delays the relay's decisions -----------------------------

// The second poll hangs (the client's 15-s time-out); the forwarder's end meanwhile is
// reported at once, before that poll's own line could come.
TEST_F(DashboardOutage, AHungPollDoesNotDelayReportingAForwardersEnd) {
  test::Answer hung = ready(kUrl);
  hung.delay = 120s;
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), hung});
  start_with({.reader = fake_counters(true)});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 2));
  ASSERT_TRUE(ffmpeg.exit_with(1));
  wait_for("status polling Wiederverbinden...");
  const std::vector<std::string> got = events_but_progress();
  stop_run();

  EXPECT_TRUE(matches(got, 0,
                      kStart + streaming(kUrl) +
                          std::vector<std::string>{"warn ffmpeg beendet (rc=1)", "status polling Wiederverbinden..."},
                      0))
      << joined(got);
}

// The same for a stall: the meter's evidence is acted on while the poll hangs.
TEST_F(DashboardOutage, AHungPollDoesNotDelayActingOnAStall) {
  test::Answer hung = ready(kUrl);
  hung.delay = 120s;
  dash->script("/api/instance-info", std::vector<test::Answer>{ready(kUrl), hung});
  start_with({.reader = fake_counters(false)});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  ASSERT_TRUE(dash->wait_for_requests("/api/instance-info", 2));
  wait_for("status polling Wiederverbinden...");
  const std::vector<std::string> got = events_but_progress();
  stop_run();

  EXPECT_TRUE(matches(got, 0,
                      kStart + streaming(kUrl) +
                          std::vector<std::string>{kStall, "warn ffmpeg beendet (rc=–, Signal 9)",
                                                   "status polling Wiederverbinden..."},
                      0))
      << joined(got);
  EXPECT_EQ(dash->requests("/api/instance-info").size(), 2u) << "the second poll still hangs";
}

// --- recovery follows the cause's end -------------------------------------------------

// A publisher probe the test controls: absent, present, unknown; appear() signals.
class FakePublisher {
 public:
  void set(std::optional<bool> present) {
    std::lock_guard lock(state_->mutex);
    state_->present = present;
  }
  void appear() {
    std::lock_guard lock(state_->mutex);
    state_->present = true;
    if (state_->on_appeared) state_->on_appeared();
  }
  PublisherProbeFactory factory() const {
    return [state = state_](const std::string&, std::function<void()> on_appeared) {
      {
        std::lock_guard lock(state->mutex);
        state->on_appeared = std::move(on_appeared);
      }
      return std::make_unique<Probe>(state);
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<bool> present;
    std::function<void()> on_appeared;
  };
  class Probe final : public PublisherProbe {
   public:
    explicit Probe(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // No signal after the probe is gone, as the real watch promises.
    ~Probe() override {
      std::lock_guard lock(state_->mutex);
      state_->on_appeared = nullptr;
    }
    std::optional<bool> publisher_present() const override {
      std::lock_guard lock(state_->mutex);
      return state_->present;
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// OBS stops (the forwarder ends, the local server has no publisher): the card names
// OBS; when a publisher appears, the relay starts at once, not on the next poll after
// the pause (two ticks of a second here).
TEST_F(Supervisor, APublisherAppearingStartsTheRelayAtOnce) {
  tick = App::kDefaultTick;
  FakePublisher obs;
  obs.set(true);
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events();
  start_with({.publisher = obs.factory()});
  wait_for("status streaming Stream aktiv → " + kUrl);
  wait_started(1);
  obs.set(false);
  ASSERT_TRUE(ffmpeg.exit_with(1));
  wait_for("status polling Wiederverbinden...");
  ASSERT_TRUE(test::eventually([&] {
    const auto c = causes();
    return !c.empty() && c.back() == "cause obs OBS sendet nicht an live/obs";
  }, 5s)) << joined(causes());
  obs.appear();
  wait_for("status streaming Stream aktiv → " + kUrl, 2);
  wait_started(2);
  stop_run();

  expect_events(kStart + streaming(kUrl) +
                std::vector<std::string>{"progress*", "warn ffmpeg beendet (rc=1)", "status polling Wiederverbinden...",
                                         "progress*", "info OBS sendet wieder an live/obs — starte ffmpeg"} +
                streaming(kUrl) + std::vector<std::string>{"progress*", "info Stop angefordert", "progress*"} +
                kStopped);
  const auto starts = timeline->of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].probe, 1u) << "started by a poll, not by the publisher's return";
}

// An ingest that still holds a dead publisher refuses with "Already publishing": the
// next forwarder starts one tick later, every time, without a poll and without the
// growing pause (which would be 2, 3, 4, 5 ticks and wait for a poll each).
TEST_F(Supervisor, AnIngestStillBusyIsTriedAgainEveryTickWithoutTheGrowingPause) {
  tick = 200ms;  // a 6-second cycle: its own poll is far
  // What ffmpeg 5.1 writes then: the server's refusal, then its own errno line for it.
  test::StandIn busy{bin.path() / "busy", "ffmpeg",
                     "[rtmp @ 0x55d0] Server error: Already publishing\\n"
                     "rtmp://127.0.0.1:19350/live/ingest: Operation not permitted\\n"};
  cfg.ffmpeg_path = busy.program().string();
  dash->script("/api/instance-info", ready(kUrl));
  auto timeline = stamp_events();
  ASSERT_TRUE(call("start_bridge").has_value());
  constexpr size_t kRounds = 4;
  for (size_t n = 1; n <= kRounds; ++n) {
    ASSERT_TRUE(test::eventually([&] { return busy.starts().size() >= n; }));
    ASSERT_TRUE(busy.exit_with(1)) << "start " << n;
  }
  ASSERT_TRUE(test::eventually([&] { return busy.starts().size() >= kRounds + 1; }));
  stop_and_wait();

  const std::string explained =
      "ffmpeg meldet: Ingest lehnt ab — unter diesem Schlüssel sendet noch eine andere (alte) Verbindung";
  const auto ends = timeline->of([](const std::string& e) { return e == "warn ffmpeg beendet (rc=1)"; });
  const auto starts = timeline->of([](const std::string& e) { return e.starts_with("ok ffmpeg → "); });
  ASSERT_GE(ends.size(), kRounds);
  ASSERT_GE(starts.size(), kRounds + 1);
  size_t polled_between = 0;
  for (size_t n = 0; n < kRounds; ++n) {
    EXPECT_GE(starts[n + 1].at - ends[n].at, kBusyRetryTicks * tick);
    polled_between += starts[n + 1].probe != ends[n].probe ? 1 : 0;
  }
  // The cycle's own poll may fall into one round on a slow machine, not into more.
  EXPECT_LE(polled_between, 1u);
  const auto& evs = app().shell.events();
  EXPECT_GE(test::count_log(evs, explained), kRounds) << "explained once per forwarder";
  EXPECT_GE(test::count_log(evs, "ffmpeg: [rtmp @ 0x55d0] Server error: Already publishing"), kRounds)
      << "the raw line stays in the log";
  EXPECT_EQ(test::count_log(evs, "Ingest noch belegt — neuer Versuch in Kürze"), ends.size());
  const auto said = causes();
  EXPECT_NE(std::ranges::find(said, "cause ingest Ingest lehnt ab — noch belegt"), said.end()) << joined(said);
  EXPECT_EQ(std::ranges::find(said, "cause ingest Ingest lehnt den Stream ab"), said.end())
      << "the errno line is the same refusal\n" << joined(said);
  EXPECT_EQ(test::count_log(evs, "ffmpeg meldet: Ingest lehnt den Stream ab"), 0u);
  for (pid_t pid : busy.starts()) EXPECT_TRUE(test::gone(pid));
  EXPECT_FALSE(busy.overlapped());
}

// --- the diagnosis from ffmpeg's own lines ------------------------------------------

struct LineCase {
  const char* name;
  std::string line;       // what the forwarder writes to its error output
  std::string explained;  // the German log line after it
  std::string cause;      // the diagnosis once the forwarder has ended
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FfmpegSays : public Supervisor, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FfmpegSays, ItsLineIsExplainedInGermanAndNamesTheFailingLink) {
  const LineCase& c = GetParam();
  test::StandIn says{bin.path() / "says", "ffmpeg", c.line + "\\n"};
  cfg.ffmpeg_path = says.program().string();
  dash->script("/api/instance-info", ready(kUrl));
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(test::eventually([&] { return !says.starts().empty(); }));
  wait_for("warn " + c.explained);
  ASSERT_TRUE(says.exit_with(1));
  wait_for("status polling Wiederverbinden...");
  ASSERT_TRUE(test::eventually([&] {
    const auto got = causes();
    return !got.empty() && got.back() == c.cause;
  }, 5s)) << joined(causes());
  stop_and_wait();

  // The raw line first, then its explanation: the log holds nothing between them (other
  // events may: the supervisor's diagnosis, a progress answer from the dashboard's
  // worker); the run's end clears the diagnosis before its Stopped status.
  const auto all = all_events();
  std::vector<std::string> logged;
  std::ranges::copy_if(all, std::back_inserter(logged), [](const std::string& e) {
    return std::ranges::any_of(std::array{"info ", "ok ", "warn ", "error "},
                               [&](const char* level) { return e.starts_with(level); });
  });
  const auto raw = std::ranges::find(logged, "warn ffmpeg: " + c.line);
  ASSERT_NE(raw, logged.end()) << joined(all);
  EXPECT_EQ(std::find(raw, logged.end(), "warn " + c.explained) - raw, 1) << joined(all);
  const auto stopped = std::ranges::find(all, "status stopped Beendet");
  ASSERT_NE(stopped, all.end());
  EXPECT_EQ(*(stopped - 1), "cause none ");
  for (pid_t pid : says.starts()) EXPECT_TRUE(test::gone(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FfmpegSays,
    ::testing::Values(
        LineCase{"no_such_stream", "[rtmp @ 0x55d0] Server error: No such stream",
                 "ffmpeg meldet: OBS sendet nicht an live/obs (der lokale Server kennt diesen Stream nicht)",
                 "cause obs OBS sendet nicht an live/obs"},
        LineCase{"local_not_permitted", "rtmp://127.0.0.1:1935/live/obs: Operation not permitted",
                 "ffmpeg meldet: lokaler Server gibt keinen Stream heraus — sendet OBS an live/obs?",
                 "cause obs OBS sendet nicht an live/obs"},
        LineCase{"local_refused", "rtmp://127.0.0.1:1935/live/obs: Connection refused",
                 "ffmpeg meldet: lokaler RTMP-Server nicht erreichbar (Verbindung abgelehnt)",
                 "cause obs Lokaler RTMP-Server nicht erreichbar"},
        LineCase{"ingest_refused", "[tcp @ 0x55d0] Connection to tcp://127.0.0.1:19350?tcp_nodelay=0 failed: "
                                   "Connection refused",
                 "ffmpeg meldet: Ingest nicht erreichbar (Verbindung abgelehnt)",
                 "cause ingest Ingest nicht erreichbar"},
        LineCase{"ingest_timed_out", "[tcp @ 0x55d0] Connection to tcp://127.0.0.1:19350?tcp_nodelay=0 failed: "
                                     "Connection timed out",
                 "ffmpeg meldet: Zeitüberschreitung beim Ingest", "cause ingest Ingest nicht erreichbar"},
        LineCase{"ingest_io_error", "rtmp://127.0.0.1:19350/live/ingest: Input/output error",
                 "ffmpeg meldet: Verbindung zum Ingest abgebrochen", "cause ingest Ingest nimmt nichts an"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dashboard says the instance boots: the diagnosis names Vast.ai, and only that.
TEST_F(Supervisor, AnInstanceNotReadyIsTheDiagnosis) {
  dash->script("/api/instance-info", test::Answer{.status = 200, .body = R"({"state":"starting"})"});
  ASSERT_TRUE(call("start_bridge").has_value());
  ASSERT_TRUE(test::eventually([&] { return !causes().empty(); }));
  stop_and_wait();
  EXPECT_EQ(causes(), (std::vector<std::string>{"cause instance Wartet auf Vast.ai", "cause none "}));
}

}  // namespace
}  // namespace quorvel
