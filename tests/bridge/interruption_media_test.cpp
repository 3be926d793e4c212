// The interruption record on the real media path, through quorvel-headless with the
// application's one-second tick: its own nginx-rtmp on 1935 (in a network of the
// test's own) as the local server, Debian's ffmpeg as OBS and as the forwarder, a
// second nginx-rtmp as the ingest. In one bridge run the ingest is away for 10 s and
// OBS for 5 s: the tool reports exactly two interruptions, with their causes and with
// durations that match what the test saw (from the fault to the first reading of the
// ingest taking data again) within a second, alerts each once, and the exported
// report's last section lists exactly those two.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "dashboard_double.h"
#include "json_lines_child.h"
#include "media.h"
#include "pipeline_double.h"
#include "private_keyring.h"
#include "private_network.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool is_event(const Json& line, std::string_view name) { return line.contains("event") && line["event"] == name; }

bool ingest_takes_data(const Json& line) {
  return is_event(line, "relay-meter") &&
         (line["payload"]["state"] == "flowing" || line["payload"]["state"] == "lagging");
}

bool interruption(const Json& line, int id, bool ended) {
  return is_event(line, "interruption") && line["payload"]["id"] == id && line["payload"]["end"].is_null() != ended;
}

std::string transcript(const test::JsonLinesChild& child) {
  std::string s;
  for (const Json& line : child.lines()) {
    if (is_event(line, "vastai-progress")) continue;
    s += "  " + line.dump() + "\n";
  }
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class InterruptionMedia : public ::testing::Test {
 protected:
  test::PrivateNetwork net;  // first: everything below lives in it
  test::PrivateKeyring keyring;
  test::TempDir dir;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};
};

TEST_F(InterruptionMedia, IngestAwayTenSecondsAndObsAwayFiveAreTwoInterruptionsInTheToolAndTheReport) {
  ASSERT_EQ(net.error(), "") << "the tool's RTMP server needs port 1935 of its own";
  test::stdin_from_dev_null();
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  ASSERT_EQ(remote.start(), "");
  const std::string ingest = remote.url("ingest");
  const std::string local = "rtmp://127.0.0.1:1935/live/obs";
  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = dump_compact(Json{{"state", "ready"}, {"rtmp_url", ingest}})});
  auto pipeline = test::PipelineDouble::start();
  ASSERT_TRUE(pipeline) << pipeline.error();
  (*pipeline)->set_json("/status", {{"session_id", "unterbrechungen"}, {"session_start_ts", 1}, {"current_turn", 0}});
  (*pipeline)->set_json("/languages", {{"languages", nlohmann::ordered_json::array()}});
  (*pipeline)->set_json("/transcripts", nlohmann::ordered_json::object());
  fs::create_directories(dir.path() / "Desktop");

  test::JsonLinesChild tool(QUORVEL_HEADLESS, {});
  Json cfg = {{"local_rtmp", local},         {"dashboard_url", dash.base_url()}, {"pipeline_url", (*pipeline)->base_url()},
              {"bridge_token", "tok"},       {"admin_pin", ""},                  {"ffmpeg_path", "/usr/bin/ffmpeg"}};
  ASSERT_EQ((*tool.request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}}))["ok"], true);
  ASSERT_TRUE(test::eventually([] { return test::port_open(1935); }, 20s)) << "the tool serves no RTMP";
  auto obs = std::make_unique<test::SyntheticPublisher>(local);
  ASSERT_TRUE(test::probe_until(dir.path(), local, 30s)) << "OBS reaches no server on 1935";

  ASSERT_EQ((*tool.request({{"cmd", "start_bridge"}}))["ok"], true);
  ASSERT_TRUE(tool.wait_for(ingest_takes_data, 30s)) << transcript(tool);

  // The ingest away for 10 s.
  const auto ingest_gone = Clock::now();
  remote.stop();
  ASSERT_TRUE(tool.wait_for([](const Json& l) { return interruption(l, 1, false); }, 10s)) << transcript(tool);
  std::this_thread::sleep_until(ingest_gone + 10s);  // the fault's length, not a wait for the tool
  ASSERT_EQ(remote.start(), "");
  ASSERT_TRUE(tool.wait_for(ingest_takes_data, 40s)) << transcript(tool);
  const double first_expected = seconds(Clock::now() - ingest_gone);
  auto first = tool.wait_for([](const Json& l) { return interruption(l, 1, true); }, 20s);
  ASSERT_TRUE(first) << transcript(tool);

  // OBS away for 5 s.
  const auto obs_gone = Clock::now();
  obs.reset();
  ASSERT_TRUE(tool.wait_for([](const Json& l) { return interruption(l, 2, false); }, 10s)) << transcript(tool);
  std::this_thread::sleep_until(obs_gone + 5s);
  obs = std::make_unique<test::SyntheticPublisher>(local);
  ASSERT_TRUE(tool.wait_for(ingest_takes_data, 40s)) << transcript(tool);
  const double second_expected = seconds(Clock::now() - obs_gone);
  auto second = tool.wait_for([](const Json& l) { return interruption(l, 2, true); }, 20s);
  ASSERT_TRUE(second) << transcript(tool);

  const Json& p1 = (*first)["payload"];
  const Json& p2 = (*second)["payload"];
  EXPECT_EQ(p1["cause"], "ingest") << p1.dump() << transcript(tool);
  EXPECT_EQ(p2["cause"], "obs") << p2.dump();
  EXPECT_NEAR(p1["duration_s"].get<double>(), first_expected, 1.0) << p1.dump();
  EXPECT_NEAR(p2["duration_s"].get<double>(), second_expected, 1.0) << p2.dump();

  // One pair of alerts each, in order, and no other interruption. The end's alert may
  // come a moment after the end's event.
  const auto alerts_so_far = [&tool] {
    return std::ranges::count_if(tool.lines(), [](const Json& l) { return l.contains("notify"); });
  };
  ASSERT_TRUE(test::eventually([&] { return alerts_so_far() >= 4; }, 10s)) << transcript(tool);
  std::vector<std::string> alerts;
  int interruptions = 0;
  for (const Json& line : tool.lines()) {
    if (line.contains("notify")) alerts.push_back(line["notify"]["title"].get<std::string>());
    if (is_event(line, "interruption")) ++interruptions;
  }
  EXPECT_EQ(interruptions, 4) << "a start and an end each";
  ASSERT_EQ(alerts.size(), 4U) << transcript(tool);
  // The alert names the diagnosis of its moment, which may still have been refined.
  EXPECT_TRUE(alerts[0].starts_with("Stream unterbrochen — ") && alerts[0].size() > 30) << alerts[0];
  EXPECT_EQ(alerts[1], "Stream wieder da — nach " + std::to_string(p1["duration_s"].get<int>()) + " s");
  EXPECT_TRUE(alerts[2].starts_with("Stream unterbrochen — ") && alerts[2].size() > 30) << alerts[2];
  EXPECT_EQ(alerts[3], "Stream wieder da — nach " + std::to_string(p2["duration_s"].get<int>()) + " s");

  // The report: its last section lists exactly these two.
  auto exported = tool.request({{"cmd", "export_report"}}, 40s);
  ASSERT_TRUE(exported && (*exported)["ok"] == true) << (exported ? exported->dump() : "no reply");
  const std::string report = test::read_text((*exported)["value"].get<std::string>());
  const size_t section = report.rfind("\n## ");
  ASSERT_NE(section, std::string::npos);
  const std::string last = report.substr(section);
  ASSERT_TRUE(last.starts_with("\n## Übertragung\n\n")) << report;
  const std::string table = "| Beginn | Dauer | Ursache | Maßnahme |\n|--------|-------|---------|----------|\n";
  const std::string row1 = "| " + p1["start"].get<std::string>() + " | " + std::to_string(p1["duration_s"].get<int>()) +
                           " s | " + p1["cause_text"].get<std::string>() + " | " + p1["actions"].get<std::string>() + " |\n";
  const std::string row2 = "| " + p2["start"].get<std::string>() + " | " + std::to_string(p2["duration_s"].get<int>()) +
                           " s | " + p2["cause_text"].get<std::string>() + " | " + p2["actions"].get<std::string>() + " |\n";
  EXPECT_TRUE(last.ends_with(table + row1 + row2)) << last;

  ASSERT_EQ((*tool.request({{"cmd", "stop_bridge"}}))["ok"], true);
  tool.close_input();
  ASSERT_TRUE(tool.wait_exit(30s));
}

}  // namespace
}  // namespace quorvel
