// Fault drill: another RTMP server already serves port 1935 when the application's own
// ingest server starts. Each real server — nginx-rtmp as the application runs it, and
// a program that binds 1935 as mediamtx does — fails to bind and exits; the application
// must say that another server is there, keep going, start afresh once the port is
// free, and leave nothing behind at quit. The drill owns port 1935 in a private network.
#include <gtest/gtest.h>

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

  start_mediamtx(t.app, exe, tmp, nginx);
  ASSERT_TRUE(slot_pid(t));
  const pid_t first = *slot_pid(t);
  const std::string started = std::string(c.server) + " gestartet (PID " + std::to_string(first) + ", RTMP :1935)";
  const std::string taken = std::string(c.server) +
                            " beendet (Exit-Code 1) — ein anderer RTMP-Server bedient bereits Port 1935";
  // nginx tries to bind for about 2.5 s before it gives up.
  ASSERT_TRUE(t.shell.wait_for([](const auto& events) { return events.size() == 2; }, 20s))
      << testing::PrintToString(t.shell.log_messages());
  EXPECT_EQ(t.shell.log_messages(), (std::vector<std::string>{started, taken}));
  EXPECT_EQ(t.shell.log_messages("warn"), std::vector<std::string>{taken});
  EXPECT_TRUE(test::port_open(1935)) << "the other server still serves";

  // The port becomes free; the next set-up starts the application's server again.
  other.reset();
  start_mediamtx(t.app, exe, tmp, nginx);
  ASSERT_TRUE(slot_pid(t));
  const pid_t second = *slot_pid(t);
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::gone(first)) << "the ended server was reaped";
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
