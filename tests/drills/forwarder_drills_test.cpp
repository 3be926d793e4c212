// Fault drill: the real forwarder (Debian's ffmpeg relaying between two nginx-rtmp
// servers) killed by SIGKILL from outside, as the OOM killer or an operator would.
// The supervisor must report the signal at once and relay again after a short pause.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "dashboard_double.h"
#include "media.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

// Children of this process running ffmpeg with `url` among their arguments.
std::vector<pid_t> ffmpeg_children_writing_to(const std::string& url) {
  // A process counts only when its name, its parent and its command line all fit, so an ffmpeg
  // started by someone else on the machine is left out.
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string text;
    // Entries without a readable stat, such as /proc/meminfo or a process that ended meanwhile,
    // fail here and are passed over.
    if (!std::getline(stat, text)) continue;
    // The name stands in parentheses and may itself hold blanks or ')', so the fields are split
    // after the last one: "4711 (ffmpeg) S 4700 ..." gives state "S" and ppid "4700".
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    // A killed child that was not reaped yet still has its entry, in state Z; it must not count as
    // running.
    if (ppid != self || state == "Z") continue;
    std::ifstream cmd(e.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(url) != std::string::npos) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(ForwarderDrill, KilledBySignalIsReportedAndRelayedAgain) {
  test::stdin_from_dev_null();

  test::TempDir dir;
  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  ASSERT_EQ(local.start(), "");
  ASSERT_EQ(remote.start(), "");
  test::SyntheticPublisher publisher(local.url("obs"));
  ASSERT_TRUE(test::probe_until(dir.path(), local.url("obs"), 30s)) << "the source did not start";

  const std::string ingest = remote.url("ingest");
  test::DashboardDouble dash;
  // The raw string ends inside the open quote of rtmp_url; the ingest address and the closing
  // quote and brace follow. A single scripted answer is repeated for later requests to this path.
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"ready","rtmp_url":")" + ingest + "\"}"});
  Config cfg = Config::defaults();
  cfg.local_rtmp = local.url("obs");
  cfg.dashboard_url = dash.base_url();
  cfg.ffmpeg_path = "/usr/bin/ffmpeg";
  {
    test::TestApp t(100ms, cfg);  // a 3-second cycle
    // Starts out as an error, so the check after dispatch also fails if the callback has not run
    // by then.
    CommandResult started = std::unexpected(std::string("keine Antwort"));
    dispatch(t.app, "start_bridge", Json::object(), [&](CommandResult r) { started = std::move(r); });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(test::probe_until(dir.path(), ingest, 30s)) << "the first relay did not arrive";
    const auto first = ffmpeg_children_writing_to(ingest);
    ASSERT_EQ(first.size(), 1u);

    ASSERT_EQ(::kill(first[0], SIGKILL), 0);

    ASSERT_TRUE(t.shell.wait_for(
        [](const auto& events) { return test::count_log(events, "ffmpeg beendet (rc=–, Signal 9)") == 1; }, 20s));
    // The first start logged this line once; the second one proves a new launch.
    ASSERT_TRUE(t.shell.wait_for([&](const auto& events) { return test::count_log(events, "ffmpeg → " + ingest) == 2; }, 20s))
        << "no new forwarder after the pause";
    EXPECT_TRUE(test::gone(first[0])) << "the killed forwarder was reaped";
    EXPECT_TRUE(test::probe_until(dir.path(), ingest, 30s)) << "the stream did not return to the ingest";
    const auto second = ffmpeg_children_writing_to(ingest);
    ASSERT_EQ(second.size(), 1u) << "exactly one forwarder";
    EXPECT_NE(second[0], first[0]);

    shutdown(t.app);
    EXPECT_TRUE(test::gone(second[0])) << "quit ends the forwarder";
    // The order the page saw: the end with its signal, waiting, streaming again.
    std::vector<std::string> seen;
    // Log lines of level "ok" are left out, so they cannot stand between the entries compared by
    // position below.
    for (const auto& e : t.shell.events()) {
      if (e.name == "status-changed") seen.push_back("status " + e.payload["message"].get<std::string>());
      if (e.name == "log-line" && e.payload["level"] != "ok") seen.push_back(e.payload["msg"].get<std::string>());
    }
    const auto at = std::find(seen.begin(), seen.end(), "ffmpeg beendet (rc=–, Signal 9)");
    ASSERT_NE(at, seen.end());
    // Three entries, the end itself and the two after it, must exist before at + 1 and at + 2 are
    // read.
    ASSERT_GE(seen.end() - at, 3);
    EXPECT_EQ(*(at + 1), "status Wiederverbinden...");
    EXPECT_EQ(*(at + 2), "status Stream aktiv");
    EXPECT_EQ(test::count_log(t.shell.events(), "ffmpeg beendet (rc=–, Signal 9)"), 1u);
  }
  // Counted outside the inner block, when the application object is already destroyed.
  EXPECT_EQ(test::zombie_children(), 0);
}

}  // namespace
}  // namespace quorvel
