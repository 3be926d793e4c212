// The real media path: Debian's ffmpeg publishes a synthetic stream to one nginx-rtmp
// (standing in for the local server), the bridge's forwarder relays it to a second
// one (the remote ingest the dashboard double names), and ffprobe looks at what
// arrives there. Then the ingest goes away and comes back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "bridge/supervisor.h"
#include "app/lifecycle.h"
#include "dashboard_double.h"
#include "media.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string joined_logs(const test::RecordingShell& shell) {
  std::string s;
  for (const auto& m : shell.log_messages()) s += "  " + m + "\n";
  return s;
}

TEST(Media, RelaysVideoAndAudioAndRecoversWhenTheIngestReturns) {
  test::stdin_from_dev_null();

  test::TempDir dir;
  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  ASSERT_EQ(local.start(), "");
  ASSERT_EQ(remote.start(), "");
  auto publisher = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
  ASSERT_TRUE(publisher->running());

  test::DashboardDouble dash;
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" +
                                                   remote.url("ingest") + R"("})"});
  Config cfg = Config::defaults();
  cfg.local_rtmp = local.url("obs");
  cfg.dashboard_url = dash.base_url();
  cfg.ffmpeg_path.reset();  // the real program choice: nothing next to us, so PATH
  {
    test::TestApp t(100ms, cfg);  // a 3-second cycle
    ASSERT_TRUE(start_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return test::count_log(ev, "ffmpeg → " + remote.url("ingest")) >= 1; }, 20s));

    EXPECT_TRUE(test::probe_until(dir.path(), remote.url("ingest"), 30s))
        << "video and audio arrive at the ingest";

    // The ingest goes away: the forwarder exits with an error code and is replaced each cycle.
    remote.stop();
    const std::regex failed(test::kEndedWithFailure);
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) {
          return std::ranges::any_of(ev, [&](const test::RecordedEvent& e) {
            return e.name == "log-line" && std::regex_match(e.payload.at("msg").get<std::string>(), failed);
          });
        },
        30s))
        << joined_logs(t.shell);
    const size_t starts_before = test::count_log(t.shell.events(), "ffmpeg → " + remote.url("ingest"));

    // It comes back: a later forwarder reaches it and the stream flows again.
    ASSERT_EQ(remote.start(), "");
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) {
          return test::count_log(ev, "ffmpeg → " + remote.url("ingest")) > starts_before;
        },
        30s));
    EXPECT_TRUE(test::probe_until(dir.path(), remote.url("ingest"), 40s)) << "recovered";

    ASSERT_TRUE(stop_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return test::count_log(ev, "Bridge beendet") == 1; }, 10s));
    quorvel::shutdown(t.app);
  }
  publisher.reset();
  EXPECT_EQ(test::zombie_children(), 0);
}

}  // namespace
}  // namespace quorvel
