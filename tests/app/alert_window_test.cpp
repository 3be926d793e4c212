// The alerts of the real window (under Xvfb): the application's own RTMP server on
// 1935 in a network of the test's own, Debian's ffmpeg as OBS and as the forwarder,
// nginx-rtmp as the remote ingest, and on the test's private session bus a
// notification service that records what GNotification asks it to show. An ingest
// away for 15 s gives one "Stream unterbrochen" within 7 s of its going and one "Stream
// wieder da" with the length; a link that drops three times for a second within 6 s
// gives one pair, not three.
#include <chrono>
#include <thread>

#include "app_window.h"
#include "dashboard_double.h"
#include "media.h"
#include "private_network.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool notice(const Json& line, std::string_view prefix) {
  return line.contains("notify") && line["notify"]["summary"].get<std::string>().starts_with(prefix);
}

class AlertWindow : public test::PrivateNetwork, public test::AppWindow {
 protected:
  AlertWindow() : AppWindow("alerts") {}

  // The remote ingest, the dashboard naming it, the settings, the recorder on the
  // test's bus, the window, OBS publishing, and the bridge connected and flowing.
  void connect() {
    ASSERT_EQ(error(), "") << "the application's RTMP server needs port 1935 of its own";
    test::stdin_from_dev_null();
    ASSERT_EQ(remote.start(), "");
    dash.script("/api/instance-info",
                test::Answer{.body = dump_compact(Json{{"state", "ready"}, {"rtmp_url", remote.url("ingest")}})});
    fs::create_directories(config_dir());
    test::write_text(config_dir() / "config.json",
                     dump_compact(Json{{"local_rtmp", kLocal}, {"dashboard_url", dash.base_url()},
                                       {"pipeline_url", "http://127.0.0.1:1"}, {"ffmpeg_path", "/usr/bin/ffmpeg"}}));
    // The keyring's bus is the application's session bus: the recorder joins it first.
    recorder = std::make_unique<test::JsonLinesChild>(QUORVEL_NOTIFICATIONS, std::vector<std::string>{});
    ASSERT_TRUE(recorder->wait_for([](const Json& l) { return l.contains("owned"); }, 10s)) << "no notification service";
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::eventually([] { return test::port_open(1935); }, 20s)) << "the application serves no RTMP";
    obs = std::make_unique<test::SyntheticPublisher>(kLocal);
    ASSERT_TRUE(test::probe_until(dir.path(), kLocal, 30s)) << "OBS reaches no server on 1935";
    ASSERT_TRUE(eventually("return document.body.innerText.includes('Bridge verbinden')"));
    eval("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Bridge verbinden').click();"
         "return true");
    ASSERT_TRUE(flowing(45s)) << page_text();
  }

  bool flowing(std::chrono::milliseconds within) {
    return eventually("return !!document.querySelector('.status-card .meter[data-meter=flowing]')", within);
  }

  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const Json& l : recorder->lines()) {
      if (l.contains("notify")) out.push_back(l["notify"]["summary"].get<std::string>());
    }
    return out;
  }

  static constexpr const char* kLocal = "rtmp://127.0.0.1:1935/live/obs";
  test::RtmpServer remote{dir.path() / "remote", test::free_port()};
  test::DashboardDouble dash;
  std::unique_ptr<test::JsonLinesChild> recorder;
  std::unique_ptr<test::SyntheticPublisher> obs;
};

TEST_F(AlertWindow, IngestAwayFifteenSecondsRaisesOneAlertWithinSevenAndOneRecoveryWithTheLength) {
  connect();
  if (HasFatalFailure()) return;
  const auto gone = Clock::now();
  remote.stop();
  auto down = recorder->wait_for([](const Json& l) { return notice(l, "Stream unterbrochen — "); }, 7s);
  ASSERT_TRUE(down) << "no alert within 7 s of the ingest's going\n" << page_text();
  EXPECT_EQ((*down)["notify"]["urgency"], 2) << "an interruption stays until the operator dismisses it";
  EXPECT_EQ((*down)["notify"]["app_name"], "Quorvel Bridge");
  screenshot("interrupted");

  std::this_thread::sleep_until(gone + 15s);  // the fault's length, not a wait for the application
  ASSERT_EQ(remote.start(), "");
  auto back = recorder->wait_for([](const Json& l) { return notice(l, "Stream wieder da — nach "); }, 40s);
  ASSERT_TRUE(back) << page_text();
  const double seen = std::chrono::duration<double>(Clock::now() - gone).count();
  const std::string summary = (*back)["notify"]["summary"];
  const int n = std::stoi(summary.substr(std::string("Stream wieder da — nach ").size()));
  // From the ingest's going to its taking data again: at least the 15 s, and not
  // after the recovery's merge window had passed.
  EXPECT_GE(n, 15) << summary;
  EXPECT_LE(n, seen) << summary;
  EXPECT_TRUE(summary.ends_with(" s")) << summary;
  EXPECT_EQ(summaries().size(), 2U) << "one pair";
  ASSERT_TRUE(page_shows("Heute 1 Unterbrechung · ")) << page_text();
  screenshot("recovered");
}

TEST_F(AlertWindow, ThreeOneSecondDropsWithinSixSecondsAreOnePair) {
  connect();
  if (HasFatalFailure()) return;
  const auto begin = Clock::now();
  for (int drop = 0; drop < 3; ++drop) {
    std::this_thread::sleep_until(begin + drop * 2s);  // the drops' timing, not a wait for the application
    remote.stop();
    std::this_thread::sleep_until(begin + drop * 2s + 1s);
    ASSERT_EQ(remote.start(), "");
  }
  auto back = recorder->wait_for([](const Json& l) { return notice(l, "Stream wieder da — nach "); }, 45s);
  ASSERT_TRUE(back) << page_text();
  const auto alerts = summaries();
  ASSERT_EQ(alerts.size(), 2U) << "one pair for the three drops";
  EXPECT_TRUE(alerts[0].starts_with("Stream unterbrochen — ")) << alerts[0];
  EXPECT_TRUE(page_shows("Heute 1 Unterbrechung · ")) << page_text();
}

}  // namespace
}  // namespace quorvel
