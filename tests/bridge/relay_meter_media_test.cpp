// The relay meter on the real media path: Debian's ffmpeg publishes at a known rate
// (300 kbit/s, constant) to one nginx-rtmp, the bridge's forwarder relays it to a
// second one (the remote ingest the dashboard double names). What the ingest really
// takes decides: a frozen ingest is seen and the relay replaced, a healthy stream is
// never touched, and a dashboard that hangs for a poll does not cost the programme.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "bridge/relay_meter.h"
#include "bridge/supervisor.h"
#include "dashboard/dashboard_api.h"
#include "dashboard_double.h"
#include "event_timeline.h"
#include "media.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPublishedBps = test::kConstantRateBps;

// Processes whose command line holds `arg` (the forwarder's ingest URL).
int processes_with_arg(const std::string& arg) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(arg) != std::string::npos) ++found;
  }
  return found;
}

std::string joined_events(const test::RecordingShell& shell) {
  std::string s;
  for (const auto& e : shell.events()) {
    if (e.name != "vastai-progress") s += "  " + test::describe(e) + "\n";
  }
  return s;
}

enum class Fault { IngestFrozen, None, DashboardHangs, WrapperScript, FlakyReader };

struct MeterCase {
  const char* name;
  Fault fault;
};
void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.name; }

class RelayMeterMedia : public ::testing::TestWithParam<MeterCase> {};

TEST_P(RelayMeterMedia, WhatTheIngestTakesDecides) {
  const MeterCase& c = GetParam();
  test::stdin_from_dev_null();
  test::TempDir dir;
  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  ASSERT_EQ(local.start(), "");
  ASSERT_EQ(remote.start(), "");
  const pid_t ingest_pid = remote.pid();
  ASSERT_GT(ingest_pid, 0);
  auto publisher = std::make_unique<test::SyntheticPublisher>(local.url("obs"), test::PublishRate::Constant);
  ASSERT_TRUE(test::probe_until(dir.path(), local.url("obs"), 30s)) << "the source did not start";

  const std::string ingest = remote.url("ingest");
  const test::Answer ready{.body = R"({"state":"ready","rtmp_url":")" + ingest + "\"}"};
  test::Answer hangs = ready;
  hangs.delay = kBridgeHttpTimeout + 10s;  // the client gives up first: no answer at all
  test::DashboardDouble dash;
  if (c.fault == Fault::DashboardHangs) {
    dash.script("/api/instance-info", std::vector<test::Answer>{ready, ready, ready, hangs, ready});
  } else {
    dash.script("/api/instance-info", ready);
  }
  Config cfg = Config::defaults();
  cfg.local_rtmp = local.url("obs");
  cfg.dashboard_url = dash.base_url();
  cfg.ffmpeg_path = "/usr/bin/ffmpeg";
  if (c.fault == Fault::WrapperScript) {
    // As snap's and some package managers' ffmpeg: a script that runs ffmpeg as its child.
    const fs::path wrapper = dir.path() / "ffmpeg-wrapper";
    test::write_text(wrapper, "#!/bin/sh\n/usr/bin/ffmpeg \"$@\"\nexit $?\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    cfg.ffmpeg_path = wrapper.string();
  }
  const std::string started = "ffmpeg → " + ingest;
  const std::string stall = "ffmpeg hängt: seit 10 s kommt beim Ingest nichts an — Neustart";
  const auto meter_in = [](const std::string& state) {
    return [state](const std::string& e) { return e.starts_with("meter " + state); };
  };
  {
    test::TestApp t(100ms, cfg);  // a 3-second cycle; the meter keeps real seconds
    auto timeline = test::EventTimeline::attach(t.shell);
    std::thread run;
    if (c.fault == Fault::FlakyReader) {
      // The operating system's counters, but every third reading fails: such a reading
      // is no sample, so it neither restarts a total nor counts as silence.
      auto readings = std::make_shared<std::atomic<int>>(0);
      RelayMeterOptions meter{.reader = [readings](pid_t pid) -> std::expected<std::vector<TcpConnectionCounters>, std::string> {
        if (++*readings % 3 == 0) return std::unexpected(std::string("Lesefehler (Test)"));
        return read_tcp_counters(pid);
      }};
      StopSource own;
      t.app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own); });
      run = std::thread([&t, cfg, own, meter]() mutable {
        run_bridge_loop(
            t.app, cfg, own, StopToken{},
            [&t](std::chrono::milliseconds timeout) { return HttpClient::create(dashboard_client_options(t.app, timeout)); },
            meter);
      });
    } else {
      ASSERT_TRUE(start_bridge(t.app).has_value());
    }
    // However the row ends, the run is stopped and joined before the app goes.
    struct JoinRun {
      test::TestApp& t;
      std::thread& run;
      ~JoinRun() {
        if (!run.joinable()) return;
        (void)stop_bridge(t.app);
        run.join();
      }
    } join_run{t, run};
    ASSERT_TRUE(t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, started) >= 1; }, 20s));
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto&) { return !timeline->of(meter_in("flowing")).empty(); }, 20s))
        << "the relay never flowed\n" << joined_events(t.shell);
    const auto flowing_at = timeline->of(meter_in("flowing")).front().at;

    switch (c.fault) {
      case Fault::IngestFrozen: {
        ASSERT_EQ(::kill(ingest_pid, SIGSTOP), 0);
        const auto frozen = Clock::now();
        const bool logged =
            t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, stall) >= 1; }, 30s);
        ::kill(ingest_pid, SIGCONT);
        ASSERT_TRUE(logged) << joined_events(t.shell);
        const auto stalls = timeline->of([&](const std::string& e) { return e == "warn " + stall; });
        // The frozen host's kernel keeps acknowledging until its receive buffer is full
        // (a few seconds at this rate), which no one outside it can see sooner: the rule
        // is timed from the last reading that saw the ingest take data, and the whole
        // span from the freeze is printed (12–17 s measured here).
        const auto took = timeline->of([](const std::string& e) { return e.starts_with("meter flowing"); });
        ASSERT_FALSE(took.empty());
        auto last_taken = took.front().at;
        for (const auto& m : took) {
          if (m.at < stalls.front().at) last_taken = m.at;
        }
        EXPECT_LE(stalls.front().at - last_taken, kRelayStallAfter + 4s)
            << "the stall was seen late\n" << joined_events(t.shell);
        std::cout << "freeze to stall line: "
                  << std::chrono::duration<double>(stalls.front().at - frozen).count() << " s\n";
        // Amber before the restart, and the restart is that of a forwarder that ended.
        EXPECT_FALSE(timeline->of(meter_in("stalled Keine Daten beim Ingest seit ")).empty());
        ASSERT_TRUE(t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, started) >= 2; }, 20s))
            << "the forwarder was not replaced\n" << joined_events(t.shell);
        const auto thawed = Clock::now();
        // The ingest takes the stream again.
        EXPECT_TRUE(test::probe_until(dir.path(), ingest, 40s)) << joined_events(t.shell);
        EXPECT_TRUE(t.shell.wait_for([&](const auto&) {
          for (const auto& s : timeline->of(meter_in("flowing"))) {
            if (s.at > thawed) return true;
          }
          return false;
        }, 30s)) << "no flow after the ingest came back\n" << joined_events(t.shell);
        break;
      }
      case Fault::None: {
        // A minute of a healthy stream.
        std::this_thread::sleep_until(flowing_at + 60s);
        break;
      }
      case Fault::FlakyReader: {
        std::this_thread::sleep_until(flowing_at + 30s);
        break;
      }
      case Fault::WrapperScript: {
        // Half a minute: the meter reads the wrapper's child through the group.
        std::this_thread::sleep_until(flowing_at + 30s);
        EXPECT_EQ(processes_with_arg(ingest), 2) << "the wrapper and its ffmpeg";
        break;
      }
      case Fault::DashboardHangs: {
        const std::string kept = ") — Stream läuft weiter";
        ASSERT_TRUE(t.shell.wait_for(
            [&](const auto& ev) {
              for (const auto& e : ev) {
                if (e.name != "log-line" || e.payload.at("level") != "warn") continue;
                const std::string m = e.payload.at("msg");
                if (m.starts_with("Dashboard nicht erreichbar (") && m.ends_with(kept)) return true;
              }
              return false;
            },
            60s))
            << joined_events(t.shell);
        const auto hang_end = Clock::now();
        // Flowing all through the hang, and the ingest still receives after it.
        const auto hang_begin = hang_end - kBridgeHttpTimeout;
        size_t during = 0;
        for (const auto& s : timeline->of(meter_in(""))) {
          if (s.at < hang_begin || s.at > hang_end) continue;
          ++during;
          EXPECT_TRUE(s.event.starts_with("meter flowing")) << s.event;
        }
        EXPECT_GE(during, 5u) << "the meter went on during the hang";
        EXPECT_TRUE(test::probe_until(dir.path(), ingest, 30s));
        ASSERT_TRUE(dash.wait_for_requests("/api/instance-info", 5));
        EXPECT_EQ(test::count_log(t.shell.events(), "Vast.ai nicht ready — stoppe ffmpeg"), 0u);
        break;
      }
    }

    if (c.fault != Fault::IngestFrozen) {
      // Never touched: one forwarder, never amber, and the rates are the publisher's.
      EXPECT_EQ(test::count_log(t.shell.events(), started), 1u) << joined_events(t.shell);
      EXPECT_EQ(test::count_log(t.shell.events(), stall), 0u);
      EXPECT_TRUE(timeline->of(meter_in("stalled")).empty()) << joined_events(t.shell);
      std::vector<std::uint64_t> source;
      std::vector<std::uint64_t> ingest_rates;
      for (const auto& e : t.shell.events()) {
        if (e.name != "relay-meter" || e.payload.at("state") != "flowing") continue;
        source.push_back(e.payload.at("source_bps").get<std::uint64_t>());
        ingest_rates.push_back(e.payload.at("ingest_bps").get<std::uint64_t>());
      }
      ASSERT_GE(source.size(), 10u);
      // What OBS sends, read at the local server's side of its connection.
      size_t from_server = 0;
      for (const auto& e : t.shell.events()) {
        if (e.name == "relay-meter" && e.payload.at("state") == "flowing" && e.payload.at("source") == "server") {
          ++from_server;
        }
      }
      EXPECT_GE(from_server, source.size() - 2) << joined_events(t.shell);
      // The first readings hold the start's burst (the server's cached keyframe).
      const auto mean = [](const std::vector<std::uint64_t>& v) {
        return std::accumulate(v.begin() + 3, v.end(), 0.0) / static_cast<double>(v.size() - 3);
      };
      EXPECT_NEAR(mean(source), kPublishedBps, 0.2 * kPublishedBps);
      EXPECT_NEAR(mean(ingest_rates), kPublishedBps, 0.2 * kPublishedBps);
      // No reading after a failed one counts a connection's whole total as new bytes.
      for (size_t i = 3; i < ingest_rates.size(); ++i) {
        EXPECT_LT(ingest_rates[i], 2 * kPublishedBps) << "a spike at reading " << i << "\n" << joined_events(t.shell);
        EXPECT_LT(source[i], 2 * kPublishedBps) << "a spike at reading " << i;
      }
    }

    ASSERT_TRUE(stop_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for([](const auto& ev) { return test::count_log(ev, "Bridge beendet") == 1; }, 10s));
    if (run.joinable()) run.join();
    quorvel::shutdown(t.app);
  }
  // Nothing of the forwarder's group is left, whatever ffmpeg_path was.
  EXPECT_TRUE(test::eventually([&] { return processes_with_arg(ingest) == 0; }, 10s));
  publisher.reset();
  EXPECT_EQ(test::zombie_children(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayMeterMedia,
                         ::testing::Values(MeterCase{"ingest_frozen", Fault::IngestFrozen},
                                           MeterCase{"healthy_300k_for_a_minute", Fault::None},
                                           MeterCase{"dashboard_hangs_one_poll", Fault::DashboardHangs},
                                           MeterCase{"wrapper_script_as_ffmpeg_path", Fault::WrapperScript},
                                           MeterCase{"every_third_reading_fails", Fault::FlakyReader}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
