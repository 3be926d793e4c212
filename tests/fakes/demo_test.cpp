// The demo's services behave like the real ones: the instance boots only when asked,
// the pipeline's session began with the demo, its counts are plausible, and the report
// says what the live card shows.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_instance.h"
#include "demo_session.h"
#include "platform/http.h"
#include "platform/process.h"
#include "report/report_text.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// The in-process instances and the spawned dashboard are given the same URL, so an rtmp_url in an
// answer can be compared with it verbatim.
constexpr const char* kIngest = "rtmp://127.0.0.1:19350/live/ingest";

// One request on a timeline and what its answer must be. Steps are listed in time order, because
// each one meets the state the earlier ones left.
struct Step {
  std::chrono::seconds at;  // since the demo began
  const char* method;
  const char* path;
  int status;
  // nullptr for the replies to start and stop, which carry no state; only the status and the
  // absence of rtmp_url are checked then.
  const char* state;  // the "state" of the answer
};

Json body_of(const test::Answer& a) { return Json::parse(a.body); }

// Dumps and parses again to get from ordered_json to the Json used here. The parser stores a whole
// number without a minus sign as unsigned, which the is_number_unsigned check below relies on.
Json demo_session_json(Clock::time_point start, Clock::time_point now) {
  return Json::parse(test::demo_session(start, now).dump());
}

// Plays the steps against a fresh instance with a 60 s boot. The time is passed in as t0 + at, so
// a timeline of minutes runs without sleeping.
void play(const std::string& name, std::vector<Step> steps) {
  test::DemoInstance instance(kIngest, 60s);
  const Clock::time_point t0 = Clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(name + " " + s.method + " " + s.path + " at " + std::to_string(s.at.count()) + " s");
    auto answer = instance.answer(s.method, s.path, t0 + s.at);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // timeline.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, s.status);
    const Json body = body_of(*answer);
    if (s.state != nullptr) {
      EXPECT_EQ(body.value("state", ""), s.state) << body.dump();
    }
    // The ingest URL belongs in the instance-info answer of a ready instance and nowhere else:
    // /api/status also says "ready", but must not carry it.
    const bool ready = std::string_view(s.path) == "/api/instance-info" && body.value("state", "") == "ready";
    EXPECT_EQ(body.contains("rtmp_url"), ready) << body.dump();
    if (ready) {
      EXPECT_EQ(body["rtmp_url"], kIngest);
    }
  }
}

TEST(DemoInstance, BootsOnlyWhenAskedLikeTheDashboard) {
  // Reading the status must never boot the instance, not even after ten minutes.
  play("left alone",
       {{0s, "GET", "/api/status", 200, "off"}, {600s, "GET", "/api/status", 200, "off"}});
  // Started at 90 s with a 60 s boot, it is still starting at 149 s and ready at exactly 150 s, as
  // the limit is inclusive. The refused start at 100 s must not restart the clock, or 150 s would
  // still say "starting".
  play("Starten",
       {{0s, "GET", "/api/status", 200, "off"},
        {90s, "POST", "/api/start", 200, nullptr},
        {91s, "GET", "/api/status", 200, "starting"},
        {100s, "POST", "/api/start", 409, nullptr},
        {149s, "GET", "/api/instance-info", 200, "starting"},
        {150s, "GET", "/api/instance-info", 200, "ready"},
        {150s, "GET", "/api/status", 200, "ready"},
        {160s, "POST", "/api/stop", 200, nullptr},
        {161s, "GET", "/api/status", 200, "off"}});
  // The first question both starts the boot and already answers "starting", so ready comes at 30 +
  // 60 = 90 s. A start is refused with 409 when ready, just as while booting.
  play("the bridge asks first",
       {{30s, "GET", "/api/instance-info", 200, "starting"},
        {31s, "GET", "/api/status", 200, "starting"},
        {90s, "GET", "/api/instance-info", 200, "ready"},
        {95s, "POST", "/api/start", 409, nullptr}});
  // Stopping clears the boot time but not the memory that the bridge has asked, so the polls at 72
  // s and 102 s leave it off. Only the start at 110 s boots it again, ready at 170 s.
  play("Stoppen while the bridge still asks",
       {{0s, "GET", "/api/instance-info", 200, "starting"},
        {60s, "GET", "/api/instance-info", 200, "ready"},
        {70s, "POST", "/api/stop", 200, nullptr},
        {72s, "GET", "/api/instance-info", 200, "off"},
        {102s, "GET", "/api/instance-info", 200, "off"},
        {103s, "GET", "/api/status", 200, "off"},
        {110s, "POST", "/api/start", 200, nullptr},
        {111s, "GET", "/api/instance-info", 200, "starting"},
        {170s, "GET", "/api/instance-info", 200, "ready"}});
  // Start and stop do not count as the bridge's question, so its first one at 20 s still boots the
  // instance, which is ready at 80 s.
  play("Starten, Stoppen, then the bridge's first question",
       {{0s, "POST", "/api/start", 200, nullptr},
        {10s, "POST", "/api/stop", 200, nullptr},
        {20s, "GET", "/api/instance-info", 200, "starting"},
        {80s, "GET", "/api/instance-info", 200, "ready"}});
  test::DemoInstance instance(kIngest);
  EXPECT_FALSE(instance.answer("GET", "/api/other", Clock::now())) << "left to the double's scripts";
}

TEST(DemoInstance, DiskFillsWhileBootingFromTheMomentItStarted) {
  test::DemoInstance instance(kIngest, 60s);
  const Clock::time_point started = Clock::now();
  ASSERT_EQ(instance.answer("POST", "/api/start", started)->status, 200);
  // Below any real reading, so that the first one, 0 GB at 0 s, passes the check that usage never
  // falls.
  double last = -1, space = 0;
  // 15 s of 60 gives 26.3 of 105 GB and 30 s gives 52.5. At 300 s the share is clamped to 1, so
  // usage stays at 105 instead of growing past the disk.
  for (auto at : {0s, 15s, 30s, 59s, 60s, 300s}) {
    const Json status = body_of(*instance.answer("GET", "/api/status", started + at));
    const Json& p = status["progress"];
    SCOPED_TRACE(status.dump());
    EXPECT_GE(p["disk_usage"].get<double>(), last);
    EXPECT_LE(p["disk_usage"].get<double>(), p["disk_space"].get<double>());
    // The start in whole seconds since the epoch; it stays the same however late the status is
    // read.
    EXPECT_EQ(p["start_date"].get<double>(), std::floor(std::chrono::duration<double>(started.time_since_epoch()).count()));
    for (const char* load : {"cpu_util", "gpu_util"}) {
      EXPECT_GE(p[load].get<double>(), 0);
      EXPECT_LE(p[load].get<double>(), 100);
    }
    last = p["disk_usage"].get<double>();
    space = p["disk_space"].get<double>();
  }
  EXPECT_EQ(last, space) << "full once ready";
  // Going back to 30 s after reading 300 s works because the answer depends on the time passed in,
  // not on earlier readings.
  const double halfway = body_of(*instance.answer("GET", "/api/status", started + 30s))["progress"]["disk_usage"];
  EXPECT_NEAR(halfway, space / 2, space / 10) << "filled evenly over the boot";
}

// Takes one endpoint's document through parse_pipeline_json, because report_text works on
// PipelineJson and not on the Json of these tests.
PipelineJson doc(const Json& session, const char* path) {
  auto parsed = parse_pipeline_json(session[path]["json"].dump());
  EXPECT_TRUE(parsed.has_value()) << path;
  return std::move(parsed.value());
}

TEST(DemoSession, BeginsWithTheDemoAndCountsPlausibly) {
  const Clock::time_point start = Clock::now();
  const Json at_start = demo_session_json(start, start);
  EXPECT_EQ(at_start["/status"]["json"]["current_turn"], 0) << "no turn yet: the live card waits";
  EXPECT_NEAR(at_start["/status"]["json"]["session_start_ts"].get<double>(),
              std::chrono::duration<double>(start.time_since_epoch()).count(), 0.001);

  // Lives across the loop to compare each moment with the one before; a language not seen yet
  // starts at 0.
  std::map<std::string, long> max_before;
  // 5 s and 7 s both fall in turn 1, as the division drops the remainder; 60 s gives turn 12 and
  // 3600 s turn 720.
  for (auto later : {5s, 7s, 60s, 3600s}) {
    SCOPED_TRACE("after " + std::to_string(later.count()) + " s");
    const Json session = demo_session_json(start, start + later);
    const Json& status = session["/status"]["json"];
    const long turns = status["current_turn"];
    EXPECT_EQ(turns, later / test::kDemoTurnEvery);
    std::set<std::string> named;
    for (const Json& l : session["/languages"]["json"]["languages"]) {
      EXPECT_TRUE(l["name"].is_string() && !l["name"].get<std::string>().empty()) << l.dump();
      EXPECT_NE(l["name"], l["code"]) << "a name, not the bare code";
      named.insert(l["code"].get<std::string>());
    }
    for (const char* key : {"translations_per_lang", "listener_max", "listener_counts"}) {
      for (const auto& [code, count] : status[key].items()) {
        EXPECT_TRUE(named.contains(code)) << key << ": " << code << " has no name";
        // Fails for a negative count as well as for a fraction.
        EXPECT_TRUE(count.is_number_unsigned()) << key << "." << code << " = " << count.dump();
      }
    }
    for (const auto& [code, count] : status["translations_per_lang"].items()) {
      EXPECT_LE(count.get<long>(), turns) << code;
      const Json& entries = session["/transcripts"]["json"][code];
      // back() must not be called on an empty array, and without a turn there need be no entry.
      if (turns > 0) {
        EXPECT_EQ(entries.back()["turn"], turns) << code << ": its transcript ends at the current turn";
      }
      EXPECT_GE(status["listener_max"][code].get<long>(), status["listener_counts"][code].get<long>()) << code;
      EXPECT_GE(status["listener_max"][code].get<long>(), max_before[code]) << code << ": the maximum never falls";
      max_before[code] = status["listener_max"][code];
    }
    // The newest line on the live card has to be the text of the last German transcript entry.
    if (turns > 0) {
      EXPECT_EQ(status["recent_transcript"].back(), session["/transcripts"]["json"]["de"].back()["text"]);
    }
  }
}

// The report of the session an hour in: its duration, and per language the name and the
// counts the live card shows (turns per language, from /status).
TEST(DemoSession, ReportSaysWhatTheCardShows) {
  const Clock::time_point start = Clock::now() - 3600s;
  // The odd 2 s show up in the duration, 01:00:02, but complete no further turn: 3602 / 5 still
  // gives 720.
  const Clock::time_point now = start + 3600s + 2s;
  const Json session = demo_session_json(start, now);
  const double now_ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  const std::string report = report_text(
      PipelineDocuments{doc(session, "/status"), doc(session, "/languages"), doc(session, "/transcripts"),
                        doc(session, "/diag")},
      now_ts);
  EXPECT_NE(report.find("**Dauer:** 01:00:02\n"), std::string::npos) << report.substr(0, 300);
  const Json& status = session["/status"]["json"];
  EXPECT_NE(report.find("**Turns gesamt:** 720\n"), std::string::npos);
  for (const Json& l : session["/languages"]["json"]["languages"]) {
    const std::string code = l["code"], name = l["name"];
    // The whole table row including its line break, so a count in the wrong column or a longer
    // number does not match.
    const std::string row = "| " + name + " | " + code + " | " + std::to_string(status["translations_per_lang"][code].get<long>()) +
                            " | " + std::to_string(status["listener_max"][code].get<long>()) + " |\n";
    EXPECT_NE(report.find(row), std::string::npos) << row << report.substr(0, 600);
  }
  // This also matches a separator row written with a space before its dashes, so the report's
  // tables must not use that form.
  EXPECT_EQ(report.find("| -"), std::string::npos) << "a negative count";
  EXPECT_EQ(report.find("(-"), std::string::npos) << "a negative count";
}

// Reads byte by byte up to the newline and blocks until it comes. End of file or an error ends the
// line too, so a program that dies early yields a short or empty string.
std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The programs the demo script runs, over HTTP.
struct Program {
  explicit Program(const char* path, std::vector<std::string> args) {
    auto spawned = Process::spawn(path, std::move(args), {Stdio::Null, Stdio::Pipe, Stdio::Inherit});
    EXPECT_TRUE(spawned.has_value()) << spawned.error();
    // `child` stays empty when the spawn fails, which is why the tests assert it before they send
    // a request.
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    // With --port 0 the port is known only from the program's first output line, so the
    // constructor waits for that line before it can build `base`.
    const int out = child->take_stdout();
    base = "http://127.0.0.1:" + first_line(out);
    ::close(out);
  }
  ~Program() {
    // Members are destroyed after this body, so the process handle still exists when the signal is
    // sent.
    if (child) ::kill(child->pid(), SIGTERM);
  }
  // Gives null when there is no reply or no body, and a discarded value instead of an exception
  // for text that is not JSON. The HTTP status is not looked at.
  Json get(const std::string& path) {
    auto reply = client->send(HttpRequest{"GET", base + path, {}, {}});
    if (!reply || !reply->body) return nullptr;
    return Json::parse(*reply->body, nullptr, false);
  }
  std::optional<Process> child;
  std::string base;
  std::unique_ptr<HttpClient> client = std::move(HttpClient::create(HttpClientOptions{10s}).value());
};

TEST(DemoPrograms, DashboardBootsOnTheBridgesFirstAskAndTurnsReady) {
  Program dash(FAKE_DASHBOARD_PATH, {"--port", "0", "--demo", kIngest, "--boot-seconds", "1"});
  ASSERT_TRUE(dash.child);
  // Must come before the instance-info request, which is the bridge's first question and boots the
  // instance.
  EXPECT_EQ(dash.get("/api/status")["state"], "off");
  EXPECT_EQ(dash.get("/api/instance-info")["state"], "starting");
  // While it boots the answer has no rtmp_url; indexing then yields null, which differs from the
  // URL, and the polling goes on.
  EXPECT_TRUE(test::eventually([&] { return dash.get("/api/instance-info")["rtmp_url"] == kIngest; }, 10s));
  EXPECT_EQ(dash.get("/api/status")["state"], "ready");
}

TEST(DemoPrograms, PipelineSessionBeganAsTheProgramStartedAndMovesOn) {
  // Taken before the spawn, so the 5 s of tolerance below cover the time the program needs to
  // start.
  const double launched = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  Program pipe(FAKE_PIPELINE_PATH, {"--port", "0", "--demo"});
  ASSERT_TRUE(pipe.child);
  const Json status = pipe.get("/status");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_NEAR(status["session_start_ts"].get<double>(), launched, 5.0);
  // The first turn is due 5 s into the session; 15 s leave room for a slow machine.
  EXPECT_TRUE(test::eventually([&] { return pipe.get("/status").value("current_turn", 0) >= 1; }, 15s))
      << "no turn after " << test::kDemoTurnEvery.count() << " s";
  EXPECT_EQ(pipe.get("/languages")["languages"].size(), pipe.get("/status")["translations_per_lang"].size());
}

}  // namespace
}  // namespace quorvel
