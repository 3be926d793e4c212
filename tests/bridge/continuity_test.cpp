// The operator's faults against the real application from outside: quorvel-headless
// with its own RTMP server on port 1935 and the application's one-second tick, Debian's
// ffmpeg as "OBS" (a constant 300 kbit/s) and as the forwarder, a second nginx-rtmp as
// the ingest (its own record is the truth), the dashboard double naming it; each row in
// a private network of its own (relay_scene.h). One row per fault; its name ends in the
// part of the bridge that makes it pass (Needs…; Guards… for a row that passes already
// and must go on passing), and every failure message says what that part must do.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "net_fault.h"
#include "processes.h"
#include "relay_scene.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = test::SceneClock;

const std::string kStarted = "ffmpeg → ";
const std::string kStall = "ffmpeg hängt";

enum class Fault {
  WrapperWithoutExec,
  IngestOnLocalServer,
  IngestFrozen,
  BlackHole,
  DashboardOutage,
  LocalServerKilled,
  ObsAway
};

struct Row {
  const char* name;
  Fault fault;
  const char* needs;  // what makes the row pass, for the failure messages
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Processes of this network whose command line holds `text` (the forwarder and whatever
// a wrapper started), this test's own children or not.
std::vector<pid_t> processes_with_argument(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto own_network = fs::read_symlink("/proc/self/ns/net", ec);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (args.find(text) == std::string::npos || test::process_ended(pid)) continue;
    if (fs::read_symlink(entry.path() / "ns" / "net", ec) == own_network) out.push_back(pid);
  }
  return out;
}

class Continuity : public ::testing::TestWithParam<Row> {
 protected:
  test::RelayScene scene;  // first: the network of the row's own
  test::TempDir bin;
};

TEST_P(Continuity, TheStreamSurvivesTheFault) {
  const Row& row = GetParam();
  const std::string needs = std::string("needs: ") + row.needs;
  test::SceneOptions options{.headless = QUORVEL_HEADLESS};
  if (row.fault == Fault::WrapperWithoutExec) {
    // As snap's and some package managers' ffmpeg are: a shell that runs the program as
    // its child, not in its place.
    const fs::path wrapper = bin.path() / "ffmpeg";
    test::write_text(wrapper, "#!/bin/sh\n/usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    options.ffmpeg_path = wrapper.string();
  }
  options.ingest_on_local_server = row.fault == Fault::IngestOnLocalServer;
  ASSERT_EQ(scene.start(options), "");
  const std::string ingest = scene.ingest_url();
  ASSERT_TRUE(scene.start_bridge());
  const auto began = Clock::now();
  const auto starts = [&] { return scene.count_log(kStarted); };
  const auto stalls = [&] { return scene.count_log(kStall); };
  const auto meter_flowing = [&] {
    const auto s = scene.samples();
    return !s.empty() && s.back().card.delivering() && s.back().card.meter == "flowing";
  };
  const auto events = [&] { return "\n" + scene.timeline(0, began); };

  if (row.fault == Fault::IngestOnLocalServer) {
    // Nothing records there: the card and a player of the ingest's key are the evidence.
    EXPECT_TRUE(test::eventually(meter_flowing, 30s)) << needs << events();
    EXPECT_FALSE(test::eventually([&] { return starts() > 1 || stalls() > 0; }, 40s)) << needs << events();
    EXPECT_EQ(starts(), 1u) << needs;
    EXPECT_EQ(stalls(), 0u) << needs;
    EXPECT_TRUE(meter_flowing()) << needs << events();
    EXPECT_EQ(test::probe_streams(scene.scratch(), ingest), (std::vector<std::string>{"audio", "video"})) << needs;
    return;
  }
  ASSERT_TRUE(test::eventually([&] { return test::stream_back_after(scene.samples(), began).has_value(); }, 40s))
      << needs << ": the stream never reached the ingest" << events();

  switch (row.fault) {
    case Fault::WrapperWithoutExec: {
      EXPECT_FALSE(test::eventually([&] { return starts() > 1 || stalls() > 0; }, std::chrono::duration_cast<std::chrono::milliseconds>(40s - (Clock::now() - began))))
          << needs << events();
      EXPECT_EQ(starts(), 1u) << needs;
      EXPECT_EQ(stalls(), 0u) << needs;
      const auto s = scene.samples();
      EXPECT_LT(test::longest_gap(s, s.back().at - 10s, s.back().at), 3.0) << needs << ": the stream stopped";
      scene.stop_bridge();
      EXPECT_TRUE(test::eventually([&] { return processes_with_argument(ingest).empty(); }, 5s))
          << needs << ": still running after the stop: " << processes_with_argument(ingest).size();
      for (const pid_t left : processes_with_argument(ingest)) ::kill(left, SIGKILL);  // not the next test's
      break;
    }
    case Fault::IngestFrozen: {
      // The relay meter's regression guard: a frozen ingest is still replaced, counted
      // from when its kernel stopped taking data (it acknowledges until its buffer is
      // full, seconds after the freeze).
      ASSERT_TRUE(test::eventually(meter_flowing, 20s)) << needs << events();
      const size_t before = starts();
      scene.freeze_ingest(true);
      std::uint64_t taken = test::server_side_received(scene.ingest_port());
      auto last_taken = Clock::now();
      std::optional<Clock::time_point> replaced;
      test::eventually(
          [&] {
            if (starts() > before) {
              replaced = Clock::now();
              return true;
            }
            if (const auto now = test::server_side_received(scene.ingest_port()); now > taken) {
              taken = now;
              last_taken = Clock::now();
            }
            return false;
          },
          60s);
      scene.freeze_ingest(false);
      ASSERT_TRUE(replaced.has_value()) << needs << ": no new forwarder within 60 s of the freeze" << events();
      EXPECT_LE(test::seconds_between(last_taken, *replaced), 15.0) << needs << events();
      break;
    }
    case Fault::BlackHole: {
      // Every packet to and from the ingest lost for 30 s: the stall's reset of the
      // forwarder's connection is lost too, and the ingest goes on holding it as its
      // publisher, refusing the next ones, for a minute and more after the clear.
      ASSERT_TRUE(test::eventually(meter_flowing, 20s)) << needs << events();
      {
        auto hole = test::NetFault::black_hole(scene.ingest_port());
        ASSERT_TRUE(hole) << hole.error();
        const auto hole_began = Clock::now();
        EXPECT_TRUE(test::eventually([&] { return stalls() > 0; }, 25s)) << needs << ": no stall in the hole" << events();
        // The rest of the 30 s: a wait that is the fault.
        std::this_thread::sleep_until(hole_began + 30s);
      }
      const auto cleared = Clock::now();
      std::optional<double> at_ingest;
      test::eventually([&] { return (at_ingest = test::stream_back_after(scene.samples(), cleared)).has_value(); },
                       40s);
      ASSERT_TRUE(at_ingest.has_value()) << needs << ": not back at the ingest within 40 s of the clear" << events();
      EXPECT_LE(*at_ingest, 10.0) << needs << events();
      break;
    }
    case Fault::DashboardOutage: {
      ASSERT_TRUE(test::eventually(meter_flowing, 20s)) << needs << events();
      const size_t before = starts();
      const auto from = Clock::now();
      // A deploy: first the proxy's 503 page, then nothing listening; 20 s each (the
      // supervisor's cycle is 30 s, so at least one poll meets the outage).
      scene.dashboard_answers({.status = 503, .body = "<h1>503 Service Unavailable</h1>", .content_type = "text/html"});
      EXPECT_FALSE(test::eventually([&] { return starts() != before; }, 20s)) << needs << events();
      scene.dashboard_refuses();
      EXPECT_FALSE(test::eventually([&] { return starts() != before; }, 20s)) << needs << events();
      scene.dashboard_back();
      EXPECT_FALSE(test::eventually([&] { return starts() != before; }, 5s)) << needs << events();
      const auto s = scene.samples();
      EXPECT_EQ(starts(), before) << needs << ": the relay was restarted";
      EXPECT_LT(test::longest_gap(s, from, s.back().at), 3.0) << needs << ": the ingest went without data" << events();
      break;
    }
    case Fault::LocalServerKilled: {
      ASSERT_TRUE(test::eventually(meter_flowing, 20s)) << needs << events();
      ASSERT_GT(scene.kill_local_server(), 0) << "no RTMP server of the core found";
      const auto killed = Clock::now();
      EXPECT_TRUE(test::eventually([] { return !test::port_open(test::RelayScene::kLocalPort); }, 2s));
      const bool listening = test::eventually([] { return test::port_open(test::RelayScene::kLocalPort); }, 30s);
      ASSERT_TRUE(listening) << needs << ": port 1935 not served again within 30 s" << events();
      EXPECT_LE(test::seconds_between(killed, Clock::now()), 3.0) << needs << ": listening again late";
      EXPECT_TRUE(test::eventually([&] { return test::stream_back_after(scene.samples(), killed).has_value(); }, 30s))
          << needs << ": OBS's stream not relayed again" << events();
      break;
    }
    case Fault::ObsAway: {
      ASSERT_TRUE(test::eventually(meter_flowing, 20s)) << needs << events();
      scene.obs_away();
      // Away for 10 s as OBS is when its operator restarts it: a wait that is the fault.
      std::this_thread::sleep_for(10s);
      const auto back = scene.obs_back();  // publishing on the core's server again
      std::optional<double> at_ingest;
      test::eventually([&] { return (at_ingest = test::stream_back_after(scene.samples(), back)).has_value(); }, 40s);
      ASSERT_TRUE(at_ingest.has_value()) << needs << ": never back at the ingest" << events();
      EXPECT_LE(*at_ingest, 3.0) << needs << events();
      break;
    }
    case Fault::IngestOnLocalServer: break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Continuity,
    ::testing::Values(
        Row{"WrapperWithoutExec_NeedsSupervisorAndMeter", Fault::WrapperWithoutExec,
            "the forwarder as a process group, signalled and metered as a group (supervisor and meter)"},
        Row{"IngestOnLocalServer_NeedsMeter", Fault::IngestOnLocalServer,
            "connections told apart by both ends and direction (meter)"},
        Row{"IngestFrozen_GuardsMeter", Fault::IngestFrozen, "the stall rule on evidence still replacing a frozen relay (meter)"},
        Row{"BlackHole_NeedsKnock", Fault::BlackHole,
            "a knock from the stalled forwarder's old end that ends what the ingest still holds (supervisor)"},
        Row{"DashboardOutage_NeedsSupervisor", Fault::DashboardOutage,
            "no dashboard outage stops a stream the ingest takes (supervisor)"},
        Row{"LocalServerKilled_NeedsSupervisor", Fault::LocalServerKilled, "the local RTMP server supervised (supervisor)"},
        Row{"ObsAway_NeedsSupervisorAndMeter", Fault::ObsAway,
            "the relay started within 1 s of a publisher on the local key (supervisor, meter's publisher watch)"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
