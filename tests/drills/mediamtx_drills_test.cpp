// Fault drill: another RTMP server already serves port 1935 when the application's own
// ingest server starts. Each real server — nginx-rtmp as the application runs it, and
// a program that binds 1935 as mediamtx does — fails to bind and exits; the application
// must say that another server is there, keep going, start its server again by itself once the port is
// free, and leave nothing behind at quit. The drill owns port 1935 in a private network.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "bridge/mediamtx.h"
#include "media.h"
#include "private_network.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PortTakenCase {
  const char* name;
  bool nginx;  // the system's nginx-rtmp; else a mediamtx that really binds 1935
  const char* server;
};
void PrintTo(const PortTakenCase& c, std::ostream* os) { *os << c.name; }

class PortTaken : public ::testing::TestWithParam<PortTakenCase> {};

std::optional<pid_t> slot_pid(test::TestApp& t) {
  return t.app.state().mediamtx_child.with(
      [](std::optional<WatchedProcess>& p) { return p ? std::optional<pid_t>(p->pid()) : std::nullopt; });
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(PortTaken, WarnsThatAnotherServerServesThePortAndLeavesNothing) {
  const auto& c = GetParam();
  test::PrivateNetwork net;
  ASSERT_EQ(net.error(), "") << "the drill needs port 1935 of its own";
  test::TestApp t;
  const fs::path exe = t.dir.path() / "exe";
  const fs::path tmp = t.dir.path() / "tmp";
  fs::create_directories(exe);
  fs::create_directories(tmp);
  if (!c.nginx) {
    // An RTMP listener on :1935 (ffmpeg's own), which exits 1 when it cannot bind.
    test::write_text(exe / "mediamtx",
                     "#!/bin/sh\nexec ffmpeg -nostdin -loglevel error -listen 1 -i rtmp://0.0.0.0:1935/live/x "
                     "-f null -\n");
    fs::permissions(exe / "mediamtx", fs::perms::owner_all);
  }
  const std::optional<NginxRtmpPaths> nginx =
      c.nginx ? std::optional<NginxRtmpPaths>(NginxRtmpPaths{}) : std::nullopt;

  auto other = std::make_unique<test::RtmpServer>(t.dir.path() / "other", 1935);
  ASSERT_EQ(other->start(), "");

  // Short pauses, so that several looks at the taken port fall into the drill.
  start_mediamtx(t.app, exe, tmp, nginx, IngestRestart{.first = 300ms, .max = 1200ms, .steady = 60s});
  ASSERT_TRUE(slot_pid(t));
  const pid_t first = *slot_pid(t);
  const std::string started = std::string(c.server) + " gestartet (PID " + std::to_string(first) + ", RTMP :1935)";
  // The exit code is the server's own (nginx 1, ffmpeg 7.1 158 …): any but 0.
  const std::regex taken(std::string(c.server) +
                         " beendet \\(Exit-Code [1-9][0-9]*\\) — ein anderer RTMP-Server bedient bereits Port 1935");
  // nginx tries to bind for about 2.5 s before it gives up.
  ASSERT_TRUE(t.shell.wait_for([](const auto& events) { return events.size() == 2; }, 20s))
      << testing::PrintToString(t.shell.log_messages());
  ASSERT_EQ(t.shell.log_messages().size(), 2u);
  EXPECT_EQ(t.shell.log_messages()[0], started);
  EXPECT_TRUE(std::regex_match(t.shell.log_messages()[1], taken)) << t.shell.log_messages()[1];
  EXPECT_EQ(t.shell.log_messages("warn").size(), 1u);
  EXPECT_TRUE(test::port_open(1935)) << "the other server still serves";

  // While the other server holds the port, the application only looks: no start, no
  // further line (pauses 0.3, 0.6, 1.2, 1.2 s pass meanwhile).
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(t.shell.log_messages().size(), 2u) << testing::PrintToString(t.shell.log_messages());
  EXPECT_EQ(*slot_pid(t), first);

  // The port becomes free; the application starts its server again by itself.
  other.reset();
  ASSERT_TRUE(test::eventually([&] { return slot_pid(t) && *slot_pid(t) != first; }, 10s));
  const pid_t second = *slot_pid(t);
  EXPECT_TRUE(test::gone(first)) << "the ended server was reaped";
  ASSERT_EQ(t.shell.log_messages().size(), 3u) << testing::PrintToString(t.shell.log_messages());
  EXPECT_EQ(t.shell.log_messages()[2],
            std::string(c.server) + " neu gestartet (PID " + std::to_string(second) + ", RTMP :1935)");
  std::this_thread::sleep_for(3s);  // longer than nginx's bind retries
  EXPECT_EQ(t.shell.log_messages().size(), 3u) << testing::PrintToString(t.shell.log_messages());
  EXPECT_EQ(::kill(second, 0), 0) << "the new server runs";
  if (c.nginx) {
    EXPECT_TRUE(test::port_open(1935));
  }

  stop_mediamtx(t.app);
  EXPECT_TRUE(test::gone(second));
  EXPECT_EQ(test::zombie_children(), 0);
  EXPECT_FALSE(test::port_open(1935)) << "nothing of it still listens";
  EXPECT_EQ(t.shell.log_messages().size(), 3u) << "the stop is no unexpected end";
  EXPECT_EQ(entries(tmp), c.nginx ? std::vector<std::string>{} : std::vector<std::string>{"quorvel-mediamtx.yml"})
      << "private directories are removed at quit";
}

INSTANTIATE_TEST_SUITE_P(Servers, PortTaken,
                         ::testing::Values(PortTakenCase{"nginx_rtmp", true, "nginx-rtmp"},
                                           PortTakenCase{"mediamtx", false, "mediamtx"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
