// The bridge through quorvel-headless with a short tick: the application's own set-up
// step, command table and quit path, the dashboard double and the ffmpeg stand-in.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "dashboard_double.h"
#include "platform/child_record.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "json_lines_child.h"
#include "private_keyring.h"
#include "private_network.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

class HeadlessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__linux__)  // elsewhere the tool finds no RTMP server to start
    ASSERT_EQ(net.error(), "") << "the tool's RTMP server needs port 1935 of its own";
#endif
  }

  // First: the tool, its RTMP server and the doubles all live in this network.
  test::PrivateNetwork net;
  test::PrivateKeyring keyring;
  test::TempDir dir;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};
  test::StandIn ffmpeg{dir.path() / "bin"};
  test::DashboardDouble dash;

  // Saves settings that point at the doubles, and returns the running tool.
  std::unique_ptr<test::JsonLinesChild> start_tool(std::vector<std::string> args = {"--tick-ms", "10"}) {
    auto child = std::make_unique<test::JsonLinesChild>(QUORVEL_HEADLESS, args);
    Json cfg = {{"local_rtmp", "rtmp://127.0.0.1:1935/live/obs"},
                {"dashboard_url", dash.base_url()},
                {"pipeline_url", "http://127.0.0.1:1"},
                {"bridge_token", "tok-headless"},
                {"admin_pin", ""},
                {"ffmpeg_path", ffmpeg.program().string()}};
    auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
    EXPECT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "no reply");
    return child;
  }

  static std::vector<std::string> rendered(const test::JsonLinesChild& child) {
    std::vector<std::string> out;
    for (const auto& line : child.lines()) {
      if (!line.contains("event")) continue;
      const Json& p = line["payload"];
      if (line["event"] == "status-changed") {
        out.push_back("status " + p["state"].get<std::string>() + " " + p["message"].get<std::string>() +
                      (p["remote_rtmp"].is_null() ? "" : " → " + p["remote_rtmp"].get<std::string>()));
      } else if (line["event"] == "log-line") {
        out.push_back(p["level"].get<std::string>() + " " + p["msg"].get<std::string>());
      }
    }
    return out;
  }

  static bool is_event(const Json& line, std::string_view text) {
    if (!line.contains("event")) return false;
    const Json& p = line["payload"];
    if (line["event"] == "log-line") return p["msg"] == text;
    return line["event"] == "status-changed" && p["message"] == text;
  }
};

const std::string kUrl = "rtmp://127.0.0.1:19350/live/ingest";

TEST_F(HeadlessBridge, StartStreamStopAndEndOfInput) {
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + kUrl + "\"}"});
  auto child = start_tool();
  auto started = child->request({{"cmd", "start_bridge"}});
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["ok"], true) << started->dump();
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Stream aktiv"); }));
  ASSERT_TRUE(dash.wait_for_requests("/api/instance-info", 3)) << "a 10 ms tick: cycles follow quickly";
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 1; }));
  auto again = child->request({{"cmd", "start_bridge"}});
  EXPECT_EQ((*again)["error"], "Bridge läuft bereits.");
  ASSERT_EQ((*child->request({{"cmd", "stop_bridge"}}))["ok"], true);
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Bridge beendet"); }));
  child->close_input();
  auto status = child->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  auto events = rendered(*child);
  ASSERT_FALSE(events.empty());
#if defined(__linux__)
  EXPECT_TRUE(events[0].starts_with("ok nginx-rtmp gestartet (PID ")) << events[0];
#else
  EXPECT_EQ(events[0], "warn mediamtx-Binary nicht gefunden — Port 1935 muss extern bereitgestellt werden");
#endif
  events.erase(events.begin());
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "info Bridge gestartet", "status polling Warte auf Vast.ai...", "ok ffmpeg → " + kUrl,
                "status streaming Stream aktiv → " + kUrl, "info Stop angefordert",
                "info Beende Bridge...", "status stopped Beendet", "info Bridge beendet"}));
  EXPECT_TRUE(test::gone(ffmpeg.starts()[0]));
  EXPECT_EQ(dash.requests("/api/instance-info")[0].header("X-Bridge-Token"), "tok-headless");

  // The diagnosis is printed like every event; the run's end clears it before Stopped.
  std::vector<std::string> last_two;
  for (const auto& line : child->lines()) {
    if (!line.contains("event") || (line["event"] != "relay-cause" && line["event"] != "status-changed")) continue;
    last_two.push_back(line.dump());
    if (last_two.size() > 2) last_two.erase(last_two.begin());
  }
  EXPECT_EQ(last_two,
            (std::vector<std::string>{
                R"({"event":"relay-cause","payload":{"link":"none","message":""}})",
                R"({"event":"status-changed","payload":{"state":"stopped","message":"Beendet","remote_rtmp":null}})"}));
}

// The pause after a forwarder's end counts in the tool's ticks too: with a 100 ms tick
// (a 3-second cycle) the end is reported before the next poll, and that poll, after a
// pause of two ticks, starts the new forwarder.
TEST_F(HeadlessBridge, ForwarderEndIsReportedAndReplacedAfterThePauseInTicks) {
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + kUrl + "\"}"});
  auto child = start_tool({"--tick-ms", "100"});
  ASSERT_EQ((*child->request({{"cmd", "start_bridge"}}))["ok"], true);
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Stream aktiv"); }));
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 1; }));
  ASSERT_TRUE(ffmpeg.exit_with(1));
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Wiederverbinden..."); }));
  const size_t polls_at_end = dash.requests("/api/instance-info").size();
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Stream aktiv"); }));
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 2; }));
  EXPECT_EQ(polls_at_end, 1u) << "the end is seen before the next poll";
  EXPECT_EQ(dash.requests("/api/instance-info").size(), 2u) << "the next poll starts the new forwarder";
  ASSERT_EQ((*child->request({{"cmd", "stop_bridge"}}))["ok"], true);
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Bridge beendet"); }));
  child->close_input();
  ASSERT_TRUE(child->wait_exit(20s));

  auto events = rendered(*child);
  events.erase(events.begin());  // the RTMP server's start
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "info Bridge gestartet", "status polling Warte auf Vast.ai...", "ok ffmpeg → " + kUrl,
                "status streaming Stream aktiv → " + kUrl, "warn ffmpeg beendet (rc=1)",
                "status polling Wiederverbinden...", "ok ffmpeg → " + kUrl,
                "status streaming Stream aktiv → " + kUrl, "info Stop angefordert", "info Beende Bridge...",
                "status stopped Beendet", "info Bridge beendet"}));
}

// The relay meter's event is printed like every other: from right after "Stream aktiv"
// until the stop, none before and none after, keys in their order.
TEST_F(HeadlessBridge, PrintsTheRelayMeterWhileTheForwarderRuns) {
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + kUrl + "\"}"});
  auto child = start_tool();
  ASSERT_EQ((*child->request({{"cmd", "start_bridge"}}))["ok"], true);
  const auto is_meter = [](const Json& l) { return l.contains("event") && l["event"] == "relay-meter"; };
  // The stand-in holds no connection: "Verbinde …", the two-second rhythm after the first.
  const auto shown = [&] {
    std::string text;
    for (const auto& l : child->lines()) text += "  " + l.dump() + "\n";
    return text + child->stderr_tail();
  };
  ASSERT_TRUE(child->wait_for(is_meter, 10s)) << shown();
  ASSERT_TRUE(child->wait_for(is_meter, 10s)) << shown();
  ASSERT_EQ((*child->request({{"cmd", "stop_bridge"}}))["ok"], true);
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Bridge beendet"); }));
  child->close_input();
  ASSERT_TRUE(child->wait_exit(20s));

  std::vector<std::string> order;
  for (const auto& l : child->lines()) {
    if (is_meter(l)) {
      order.push_back("meter");
      std::vector<std::string> keys;
      for (const auto& [key, value] : l["payload"].items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"state", "source_bps", "ingest_bps", "silent_s", "lag_s", "source",
                                                "message"}));
      EXPECT_EQ(l["payload"]["state"], "connecting");
      EXPECT_EQ(l["payload"]["ingest_bps"], 0);
      EXPECT_EQ(l["payload"]["message"], "Verbinde mit dem Ingest...");
    } else if (is_event(l, "Stream aktiv") || is_event(l, "Beendet")) {
      order.push_back(l["payload"]["message"].get<std::string>());
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order.front(), "Stream aktiv");
  EXPECT_EQ(order[1], "meter");
  EXPECT_EQ(order.back(), "Beendet");
  EXPECT_EQ(std::count(order.begin(), order.end(), "meter"), static_cast<long>(order.size() - 2));
}

TEST_F(HeadlessBridge, QuittingWhileStreamingEndsTheForwarder) {
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + kUrl + "\"}"});
  auto child = start_tool();
  ASSERT_EQ((*child->request({{"cmd", "start_bridge"}}))["ok"], true);
  ASSERT_TRUE(child->wait_for([](const Json& l) { return is_event(l, "Stream aktiv"); }));
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 1; }));
  const pid_t forwarder = ffmpeg.starts()[0];

  child->close_input();  // the operator closes the window
  auto status = child->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const auto events = rendered(*child);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"info Beende Bridge...", "status stopped Beendet",
                                      "info Bridge beendet"}));
  EXPECT_TRUE(test::eventually([&] { return test::gone(forwarder); }, 5s))
      << "no orphaned ffmpeg keeps publishing after quit";
}

// A crashed run's record names a process still running as it was started: the tool's
// own set-up ends it before anything of its own starts, and says so.
TEST_F(HeadlessBridge, EndsWhatACrashedRunLeftRunningAtItsStart) {
  const std::filesystem::path config = dir.path() / "config" / kAppIdentifier;
  std::filesystem::create_directories(config);
  auto orphan = Process::spawn("sleep", {"300"});
  ASSERT_TRUE(orphan) << orphan.error();
  {
    ChildRecord record(config / ChildRecord::kFileName);
    record.add(orphan->pid());
  }
  auto child = start_tool();
  const std::string said =
      "Verwaisten Prozess des letzten Laufs beendet: PID " + std::to_string(orphan->pid()) + " (sleep)";
  EXPECT_TRUE(child->wait_for([&](const Json& l) { return is_event(l, said); }, 10s).has_value())
      << testing::PrintToString(rendered(*child));
  std::optional<ExitStatus> ended;
  ASSERT_TRUE(test::eventually([&] {
    auto status = orphan->try_wait();
    if (status && *status) ended = **status;
    return ended.has_value();
  }, 5s)) << "the orphan still runs";  // the handle ends it then
  EXPECT_EQ(ended->signal, SIGKILL);
}

// check_links through the tool's own set-up: its RTMP server is the one that answers,
// and the answer is the list of seven lines like any command's value.
TEST_F(HeadlessBridge, ChecksTheLinksLikeAnyCommand) {
  dash.script("/api/instance-info", test::Answer{.status = 200, .body = R"({"state":"off"})"});
  auto child = start_tool();
  Json cfg = {{"local_rtmp", "rtmp://127.0.0.1:1935/live/obs"}, {"dashboard_url", dash.base_url()},
              {"pipeline_url", "http://127.0.0.1:1"},         {"bridge_token", "tok-headless"},
              {"admin_pin", ""},                               {"ffmpeg_path", "/usr/bin/ffmpeg"}};
  auto saved = child->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
  ASSERT_TRUE(saved && (*saved)["ok"] == true);
  auto reply = child->request({{"cmd", "check_links"}}, 15s);
  ASSERT_TRUE(reply) << child->stderr_tail();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  const Json& list = (*reply)["value"];
  ASSERT_EQ(list.size(), 7u) << list.dump(2);
  std::vector<std::string> got;
  for (const Json& line : list) {
    got.push_back(line["name"].get<std::string>() + " " + (line["ok"].is_null() ? "–" : line["ok"] == true ? "✓" : "✗") +
                  " " + line["message"].get<std::string>());
  }
  const std::string all = list.dump(2);
#if defined(__linux__)
  EXPECT_TRUE(got[0].starts_with("local_server ✓ RTMP-Server antwortet auf 127.0.0.1:1935 (eigener Server: nginx, PID "))
      << all;
#endif
  EXPECT_EQ(got[1], "obs ✗ OBS sendet nicht an live/obs") << all;
  EXPECT_TRUE(got[2].starts_with("ffmpeg ✓ ffmpeg ")) << all;
  EXPECT_EQ(got[3], "dashboard ✓ Dashboard antwortet, Bridge-Token angenommen — Instanz off, noch keine Ingest-URL") << all;
  EXPECT_EQ(got[4], "admin_pin ✗ keine Admin-PIN gesetzt") << all;
  EXPECT_EQ(got[5], "ingest – nicht geprüft: Instanz nicht bereit (off)") << all;
  EXPECT_TRUE(got[6].starts_with("pipeline ✗ Pipeline nicht erreichbar: ")) << all;
}

}  // namespace
}  // namespace quorvel
