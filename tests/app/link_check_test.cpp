// `check_links` against real processes (nginx-rtmp as the local server and the ingest,
// Debian's ffmpeg as OBS and as the reader) and the dashboard and pipeline doubles:
// each fault alone makes exactly its own line fail, with its German text, and leaves
// the others as they are; while the bridge streams the check disturbs nothing.
#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/link_check.h"
#include "bridge/stream_probe.h"
#include "bridge/supervisor.h"
#include "dashboard_double.h"
#include "media.h"
#include "pipeline_double.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dashboard double accepts this token and World::setup() configures it, so a row breaks the
// match by changing only its own configuration. Every row also searches the messages for it, so it
// must stay a string that no legitimate message contains.
constexpr const char* kToken = "bridge-token-5f2c9a";
constexpr const char* kPin = "4711";

// The dashboard as the service behaves: the token and the PIN decide, the instance's
// state is the test's.
class Dashboard {
 public:
  explicit Dashboard(std::string ingest_url)
      : ingest_url_(std::move(ingest_url)),
        double_(options(this)) {}
  std::string base_url() const { return double_.base_url(); }
  void set_state(std::string state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void set_ingest(std::string url) {
    std::lock_guard lock(mutex_);
    ingest_url_ = std::move(url);
  }

 private:
  // The responder keeps a plain pointer to the Dashboard, so the object must stay at its address
  // while the double runs. The mutex member already rules out copies and moves, and World holds it
  // through a unique_ptr.
  static test::DoubleOptions options(Dashboard* self) {
    test::DoubleOptions o;
    o.responder = [self](const test::RecordedRequest& r) { return self->answer(r); };
    return o;
  }
  // The lock lets the test change the state or the ingest URL while a request may be in progress.
  // An empty result means that this responder has nothing to say about the path.
  std::optional<test::Answer> answer(const test::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.path == "/api/instance-info") {
      if (r.header("X-Bridge-Token") != kToken) return test::Answer{.status = 401, .body = "{}"};
      // Any state but "ready" hides the ingest URL without clearing it, so set_state("off") alone
      // withdraws the ingest and set_state("ready") brings the same one back. The JSON is put
      // together without escaping, so states and URLs must hold no quotes or backslashes.
      if (state_ != "ready") return test::Answer{.body = R"({"state":")" + state_ + R"(","rtmp_url":null})"};
      return test::Answer{.body = R"({"state":"ready","rtmp_url":")" + ingest_url_ + "\"}"};
    }
    if (r.path == "/api/status") {
      // The whole Cookie header is compared, so a second cookie beside admin_pin would be answered
      // with 401 too.
      if (r.header("Cookie") != std::string("admin_pin=") + kPin) return test::Answer{.status = 401, .body = "{}"};
      return test::Answer{.body = R"({"state":")" + state_ + R"(","gpu":"RTX 4090"})"};
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::string state_ = "ready";
  std::string ingest_url_;
  // Declared last, so the mutex and the strings that answer() uses exist before the double can
  // call it and outlive the double on destruction.
  test::DashboardDouble double_;
};

struct Expect {
  // Three outcomes: true for passed, false for failed, and empty for a line that was not checked
  // because something it depends on had already failed or was not ready.
  std::optional<bool> ok;
  const char* message;  // a regular expression the whole message must match
  // A warning goes with a passed line: a key-frame interval that is too long leaves ok at true and
  // sets only this.
  bool warn = false;
};

// Everything that a row changes; the rest stays as in "all well".
struct World {
  // First member, hence destroyed last: the servers' directories lie below it, and the publisher
  // and the doubles are gone before the servers are.
  test::TempDir dir;
  test::RtmpServer local{dir.path() / "local", test::free_port()};
  test::RtmpServer idle{dir.path() / "idle", test::free_port()};   // no one publishes
  test::RtmpServer slow{dir.path() / "slow", test::free_port()};   // key frames every 10 s
  test::RtmpServer ingest{dir.path() / "ingest", test::free_port()};
  std::unique_ptr<test::SyntheticPublisher> obs;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<test::PipelineDouble> pipeline;

  // Builds a new configuration on each call, so what a row changes in it is gone with the row.
  // Only changes to the World itself have to be undone.
  LinkCheckSetup setup() const {
    Config cfg = Config::defaults();
    cfg.local_rtmp = local.url("event");
    cfg.dashboard_url = dashboard->base_url();
    cfg.pipeline_url = pipeline->base_url();
    cfg.bridge_token = kToken;
    cfg.admin_pin = kPin;
    cfg.ffmpeg_path = "/usr/bin/ffmpeg";
    return LinkCheckSetup{cfg, std::unexpected(std::string("none")), {}};
  }
};

struct Row {
  const char* name;
  // Gets the shared World and the row's own setup. A fault that touches the World needs a matching
  // undo, or it leaks into the rows and tests after it.
  std::function<void(World&, LinkCheckSetup&)> fault;
  std::map<std::string, Expect> lines;  // the lines that differ from all well
  std::function<void(World&)> undo = [](World&) {};
};

// The expected lines without a fault, each pattern covering the whole message. Ports, rates and
// times are left open, while "Turn 42" and the two languages repeat what SetUpTestSuite scripts
// into the pipeline double, so both places change together.
const std::map<std::string, Expect> kAllWell{
    {"local_server", {true, R"(RTMP-Server antwortet auf 127\.0\.0\.1:\d+( \(.*\))?)"}},
    {"obs", {true, R"(Video und Audio von OBS, [0-9,]+ [kM]bit/s, Keyframe alle 1,0 s)"}},
    {"ffmpeg", {true, R"(ffmpeg \S+ \(/usr/bin/ffmpeg\))"}},
    {"dashboard", {true, R"(Dashboard antwortet, Bridge-Token angenommen — Instanz ready, Ingest rtmp://127\.0\.0\.1:\d+/live/ingest)"}},
    {"admin_pin", {true, R"(Admin-PIN angenommen — Vast\.ai: ready)"}},
    {"ingest", {true, R"(RTMP-Handshake mit dem Ingest 127\.0\.0\.1:\d+ in \d+ ms)"}},
    {"pipeline", {true, R"(Pipeline antwortet — Turn 42, Sprachen: Deutsch, English)"}},
};

// The order is kept apart from kAllWell because a map sorts by name. The streaming test relies on
// the positions as well: index 1 is obs and index 5 is ingest.
const char* kOrder[] = {"local_server", "obs", "ffmpeg", "dashboard", "admin_pin", "ingest", "pipeline"};

std::string describe(const std::vector<LinkCheckResult>& results) {
  std::string s;
  for (const auto& r : results) {
    s += "  " + r.name + " " + (r.ok ? (*r.ok ? "✓" : "✗") : "–") + (r.warn ? " (warn)" : "") + " " + r.message +
         " [" + std::to_string(r.ms) + " ms]\n";
  }
  return s;
}

// check_links as the page calls it, through the command table; nullopt when no answer
// came within 15 s.
std::optional<CommandResult> check_links_command(App& app) {
  // The two layers differ: the outer optional is empty when nothing came in time, while the
  // CommandResult inside holds either the lines or the command's own error. The callback may run
  // on another thread than the polling below, so both take the lock.
  std::optional<CommandResult> answer;
  std::mutex m;
  dispatch(app, "check_links", Json::object(), [&](CommandResult r) {
    std::lock_guard lock(m);
    answer = std::move(r);
  });
  if (!test::eventually([&] { std::lock_guard lock(m); return answer.has_value(); }, 15s)) return std::nullopt;
  std::lock_guard lock(m);
  return answer;
}

class LinkCheck : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite, which share the servers, so a test must leave the World
  // as it found it. The servers start before the publisher that sends to one of them, and idle
  // gets no publisher at all.
  static void SetUpTestSuite() {
    test::stdin_from_dev_null();
    world_ = new World();
    ASSERT_EQ(world_->local.start(), "");
    ASSERT_EQ(world_->idle.start(), "");
    ASSERT_EQ(world_->slow.start(), "");
    ASSERT_EQ(world_->ingest.start(), "");
    world_->obs = std::make_unique<test::SyntheticPublisher>(world_->local.url("event"));
    world_->dashboard = std::make_unique<Dashboard>(world_->ingest.url("ingest"));
    auto pipeline = test::PipelineDouble::start();
    ASSERT_TRUE(pipeline.has_value());
    world_->pipeline = std::move(*pipeline);
    world_->pipeline->set_json("/status", {{"current_turn", 42}, {"translations_per_lang", {{"de", 42}, {"en", 40}}}});
    world_->pipeline->set_json("/languages", {{"languages", {{{"code", "de"}, {"name", "Deutsch"}},
                                                              {{"code", "en"}, {"name", "English"}}}}});
    // The publisher needs time before its stream can be read; without this wait the obs line of
    // the first rows could fail with no fault set.
    ASSERT_TRUE(test::probe_until(world_->dir.path(), world_->local.url("event"), 30s)) << "the source did not start";
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static World* world_;
};
World* LinkCheck::world_ = nullptr;

TEST_F(LinkCheck, EachFaultFailsExactlyItsLine) {
  World& w = *world_;
  // Started by one row's fault and dropped by its undo, which both hold it by reference. It is
  // declared before the rows so that it outlives them.
  std::unique_ptr<test::SyntheticPublisher> slow_obs;
  const std::vector<Row> rows{
      {"all well", [](World&, LinkCheckSetup&) {}, {}},
      {"wrong bridge token", [](World&, LinkCheckSetup& s) { s.cfg.bridge_token = "wrong-token-000"; },
       {{"dashboard", {false, R"(Bridge-Token abgelehnt \(401\))"}},
        {"ingest", {std::nullopt, R"(nicht geprüft: das Dashboard nennt keinen Ingest \(siehe Dashboard\))"}}}},
      {"wrong admin PIN", [](World&, LinkCheckSetup& s) { s.cfg.admin_pin = "9999"; },
       {{"admin_pin", {false, R"(Admin-PIN abgelehnt \(401\))"}}}},
      {"no admin PIN", [](World&, LinkCheckSetup& s) { s.cfg.admin_pin = "  "; },
       {{"admin_pin", {false, "keine Admin-PIN gesetzt"}}}},
      {"dashboard down",
       [](World&, LinkCheckSetup& s) { s.cfg.dashboard_url = "http://127.0.0.1:" + std::to_string(test::free_port()); },
       {{"dashboard", {false, "Dashboard nicht erreichbar: .+"}},
        {"admin_pin", {std::nullopt, "nicht geprüft: Dashboard nicht erreichbar"}},
        {"ingest", {std::nullopt, R"(nicht geprüft: das Dashboard nennt keinen Ingest \(siehe Dashboard\))"}}}},
      {"OBS not publishing", [](World& w, LinkCheckSetup& s) { s.cfg.local_rtmp = w.idle.url("event"); },
       {{"obs", {false, "OBS sendet nicht an live/event"}}}},
      {"OBS publishing on another key", [](World& w, LinkCheckSetup& s) { s.cfg.local_rtmp = w.local.url("stage"); },
       {{"obs", {false, "OBS sendet nicht an live/stage"}}}},
      {"key-frame interval 10 s",
       [&slow_obs](World& w, LinkCheckSetup& s) {
         // Its first key frame goes out at once, the next 10 s later: the check reads
         // within the gap as soon as the stream is up.
         slow_obs = std::make_unique<test::SyntheticPublisher>(w.slow.url("event"), test::PublishRate::Free, 300);
         // Audio frames show that the stream is up without waiting for a key frame. A check that
         // begins 2 s after the first key frame and reads for 3 s ends at 5 s, before the next one
         // at 10 s. The assertion leaves only this lambda, which is why the loop below asks for
         // fatal failures after each fault.
         ASSERT_TRUE(test::eventually(
             [&] {
               auto probe = probe_stream("/usr/bin/ffmpeg", w.slow.url("event"), 500ms);
               return probe && probe->summary.audio_frames > 0;
             },
             20s));
         s.cfg.local_rtmp = w.slow.url("event");
       },
       {{"obs", {true, R"(Video und Audio von OBS, kein Keyframe in 3,0 s — in OBS das Keyframe-Intervall auf 2 s stellen \(jeder Neustart wartet auf einen Keyframe\))", true}}},
       [&slow_obs](World&) { slow_obs.reset(); }},
      {"instance off", [](World& w, LinkCheckSetup&) { w.dashboard->set_state("off"); },
       {{"dashboard", {true, "Dashboard antwortet, Bridge-Token angenommen — Instanz off, noch keine Ingest-URL"}},
        {"admin_pin", {true, R"(Admin-PIN angenommen — Vast\.ai: off)"}},
        {"ingest", {std::nullopt, R"(nicht geprüft: Instanz nicht bereit \(off\))"}}},
       [](World& w) { w.dashboard->set_state("ready"); }},
      {"ingest port closed",
       [](World& w, LinkCheckSetup&) {
         // The dashboard goes on answering "ready" but names a port where no one listens, so its
         // own line passes and only the ingest line reports the refusal.
         w.dashboard->set_ingest("rtmp://127.0.0.1:" + std::to_string(test::free_port()) + "/live/ingest");
       },
       {{"dashboard", {true, R"(Dashboard antwortet, Bridge-Token angenommen — Instanz ready, Ingest rtmp://127\.0\.0\.1:\d+/live/ingest)"}},
        {"ingest", {false, R"(Ingest 127\.0\.0\.1:\d+: Verbindung abgelehnt)"}}},
       [](World& w) { w.dashboard->set_ingest(w.ingest.url("ingest")); }},
      {"pipeline down",
       [](World&, LinkCheckSetup& s) { s.cfg.pipeline_url = "http://127.0.0.1:" + std::to_string(test::free_port()); },
       {{"pipeline", {false, "Pipeline nicht erreichbar: .+"}}}},
      {"ffmpeg missing", [](World& w, LinkCheckSetup& s) { s.cfg.ffmpeg_path = (w.dir.path() / "no-ffmpeg").string(); },
       {{"ffmpeg", {false, R"(ffmpeg startet nicht \(.*/no-ffmpeg\): .+|ffmpeg nicht gefunden: .*/no-ffmpeg)"}},
        {"obs", {std::nullopt, "nicht geprüft: ffmpeg läuft nicht"}}}},
  };

  // The rows run in order against the same World. The first has no fault and shows that the
  // baseline holds before any other row departs from it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LinkCheckSetup setup = w.setup();
    row.fault(w, setup);
    if (HasFatalFailure()) return;
    const auto results = run_link_checks(setup);
    // Undone before the results are judged: the assertion on the next line returns from the test
    // when it fails and would otherwise leave the fault in the shared World.
    row.undo(w);
    ASSERT_EQ(results.size(), std::size(kOrder)) << describe(results);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const LinkCheckResult& r = results[i];
      EXPECT_EQ(r.name, kOrder[i]);
      const auto differs = row.lines.find(r.name);
      // A row lists only what it changes. For "wrong admin PIN" that is admin_pin alone, so the
      // other six lines are held to kAllWell, which is how a fault that spills over into another
      // line is noticed.
      const Expect& e = differs != row.lines.end() ? differs->second : kAllWell.at(r.name);
      EXPECT_EQ(r.ok, e.ok) << r.name << "\n" << describe(results);
      EXPECT_TRUE(std::regex_match(r.message, std::regex(e.message)))
          << r.name << ": " << r.message << "\n" << describe(results);
      EXPECT_EQ(r.warn, e.warn) << r.name << "\n" << describe(results);
      EXPECT_EQ(r.message.find(kToken), std::string::npos);
      // Searches for the cookie's form "=4711" and not for the bare digits, which could also turn
      // up in a port such as 47110.
      EXPECT_EQ(r.message.find(std::string("=") + kPin), std::string::npos);
    }
  }
}

TEST_F(LinkCheck, AnswersThroughTheCommandTableInOrderWithItsKeys) {
  World& w = *world_;
  test::TestApp t(App::kDefaultTick, w.setup().cfg);
  const std::optional<CommandResult> answer = check_links_command(t.app);
  ASSERT_TRUE(answer) << "no answer within 15 s";
  ASSERT_TRUE(answer->has_value()) << answer->error();
  const Json& list = **answer;
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), std::size(kOrder));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& line = list[i];
    std::vector<std::string> keys;
    for (const auto& [key, _] : line.items()) keys.push_back(key);
    // Compares the order of the keys too: sorted by name they would be message, ms, name, ok, so
    // Json has to keep the order of insertion. A line without a warning must not carry a warn key
    // either.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ok", "message", "ms"})) << line.dump();
    EXPECT_EQ(line["name"], kOrder[i]);
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(line["ms"].is_number_integer());
  }
}

// While the bridge streams: the check runs, the relay is not restarted, the ingest
// keeps receiving, and the meter's evidence answers for the ingest.
TEST_F(LinkCheck, WhileStreamingDisturbsNothing) {
  World& w = *world_;
  LinkCheckSetup base = w.setup();
  test::TestApp t(100ms, base.cfg);
  const std::string started = "ffmpeg → " + w.ingest.url("ingest");
  ASSERT_TRUE(start_bridge(t.app).has_value());
  const auto flowing = [](const test::RecordedEvent& e) {
    return e.name == "relay-meter" && e.payload.value("state", "") == "flowing";
  };
  // Two flowing readings first, so that the relay is known to be delivering and the ingest line
  // can be answered from the meter.
  ASSERT_TRUE(t.shell.wait_for(
      [&](const auto& ev) { return std::count_if(ev.begin(), ev.end(), flowing) >= 2; }, 30s));
  const std::size_t before = t.shell.events().size();

  const std::optional<CommandResult> answer = check_links_command(t.app);
  ASSERT_TRUE(answer) << "no answer within 15 s";
  ASSERT_TRUE(answer->has_value()) << answer->error();
  const Json list = **answer;
  // Two more meter readings after the answer: the relay went on through it.
  ASSERT_TRUE(t.shell.wait_for(
      [&](const auto& ev) {
        // Counts from the number of events taken before the check, so readings that arrive while
        // it runs count towards the four.
        return std::count_if(ev.begin() + static_cast<std::ptrdiff_t>(before), ev.end(), flowing) >= 4;
      },
      30s));
  // Copied before the bridge is stopped, so the status changes of the stop itself are not judged
  // below.
  const auto events = t.shell.events();
  (void)stop_bridge(t.app);

  ASSERT_EQ(list.size(), std::size(kOrder)) << list.dump(2);
  EXPECT_EQ(list[1]["ok"], true) << list[1].dump();  // OBS read beside the relay
  EXPECT_EQ(list[5]["name"], "ingest");
  EXPECT_EQ(list[5]["ok"], true) << list[5].dump();
  EXPECT_TRUE(std::regex_match(list[5]["message"].get<std::string>(),
                               std::regex(R"(Bridge streamt — OBS [0-9,]+ [kM]bit/s → Ingest [0-9,]+ [kM]bit/s)")))
      << list[5].dump();
  // One relay start only, and from the first flowing reading on every reading says the
  // ingest took data: nothing stalled, nothing restarted.
  EXPECT_EQ(test::count_log(events, started), 1u);
  bool seen_flowing = false;
  bool seen_streaming = false;
  for (const auto& e : events) {
    if (e.name == "status-changed") {
      // Tested before the flag is updated, so the first "streaming" only arms the check and each
      // later status must repeat it. Whatever states come before that, while the bridge connects,
      // are accepted.
      if (seen_streaming) {
        EXPECT_EQ(e.payload["state"], "streaming") << e.payload.dump();
      }
      seen_streaming = seen_streaming || e.payload["state"] == "streaming";
    }
    if (e.name != "relay-meter") continue;
    // Here the flag is set first, so the first flowing reading is itself checked for a positive
    // ingest rate; readings before it may say anything.
    if (flowing(e)) seen_flowing = true;
    if (seen_flowing) {
      EXPECT_EQ(e.payload["state"], "flowing") << e.payload.dump();
      EXPECT_GT(e.payload["ingest_bps"].get<std::int64_t>(), 0) << e.payload.dump();
    }
  }
}

}  // namespace
}  // namespace quorvel
