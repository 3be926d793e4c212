// The relay's end in real time on the real media path: Debian's ffmpeg publishes (as
// OBS would) to one nginx-rtmp, the bridge's forwarder relays to a second one (the
// remote ingest the dashboard double names), with the application's one-second tick.
// Whatever ends the relay — the publisher leaving, the forwarder killed, the ingest
// going away — is reported within a second or two; once the cause is gone a forwarder
// relays again within seconds and keeps running.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "bridge/retry_pause.h"
#include "bridge/supervisor.h"
#include "dashboard_double.h"
#include "event_timeline.h"
#include "media.h"
#include "processes.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Running ffmpeg children of this process with `url` among their arguments.
std::vector<pid_t> forwarders_to(const std::string& url) {
  std::vector<pid_t> out;
  for (const auto& child : test::children_of(::getpid(), "ffmpeg")) {
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.find(url) != std::string::npos) out.push_back(child.pid);
  }
  return out;
}

std::string joined_events(const test::RecordingShell& shell) {
  std::string s;
  for (const auto& e : shell.events()) {
    if (e.name != "vastai-progress") s += "  " + test::describe(e) + "\n";
  }
  return s;
}

size_t ends_reported(const test::RecordingShell& shell) {
  size_t n = 0;
  for (const auto& m : shell.log_messages("warn")) n += m.starts_with("ffmpeg beendet (rc=") ? 1 : 0;
  return n;
}

// The event after the first "warn <ended>" line, leaving out ffmpeg's own lines and the
// progress events; empty while there is none.
std::string first_end(const std::vector<test::RecordedEvent>& events, const std::string& ended) {
  const std::regex end("warn " + ended);
  bool seen = false;
  for (const auto& e : events) {
    const std::string d = test::describe(e);
    if (d == "progress" || d.starts_with("warn ffmpeg: ")) continue;
    if (seen) return d;
    seen = std::regex_match(d, end);
  }
  return {};
}

enum class Cause { PublisherLeaves, ForwarderKilled, IngestGoes };

struct Blip {
  const char* name;
  Cause cause;
  std::string ended;  // the end's log line, as a regular expression
  // The latest a forwarder that relays again may start, after the cause is gone: the
  // pause after the last end before it (at most 3 ticks here) and the poll.
  std::chrono::seconds start_within;
  // The diagnosis ("relay-cause") while the cause lasts; empty: none is required.
  std::string diagnosis;
};

// The last "relay-cause" so far, as describe() renders it; empty while there is none.
std::string last_cause(const std::vector<test::RecordedEvent>& events) {
  std::string last;
  for (const auto& e : events) {
    if (e.name == "relay-cause") last = test::describe(e);
  }
  return last;
}
void PrintTo(const Blip& b, std::ostream* os) { *os << b.name; }

class RelayRecovery : public ::testing::TestWithParam<Blip> {};

TEST_P(RelayRecovery, EndIsReportedAtOnceAndTheRelayReturnsSoonAfterTheCause) {
  const Blip& c = GetParam();
  test::stdin_from_dev_null();
  test::TempDir dir;
  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  ASSERT_EQ(local.start(), "");
  ASSERT_EQ(remote.start(), "");
  auto publisher = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
  ASSERT_TRUE(test::probe_until(dir.path(), local.url("obs"), 30s)) << "the source did not start";

  const std::string ingest = remote.url("ingest");
  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"ready","rtmp_url":")" + ingest + "\"}"});
  Config cfg = Config::defaults();
  cfg.local_rtmp = local.url("obs");
  cfg.dashboard_url = dash.base_url();
  cfg.ffmpeg_path = "/usr/bin/ffmpeg";
  {
    test::TestApp t(App::kDefaultTick, cfg);  // real time
    auto timeline = test::EventTimeline::attach(t.shell);
    const std::string started = "ffmpeg → " + ingest;
    ASSERT_TRUE(start_bridge(t.app).has_value());
    ASSERT_TRUE(test::probe_until(dir.path(), ingest, 30s)) << "the first relay did not arrive";
    const auto first = forwarders_to(ingest);
    ASSERT_EQ(first.size(), 1u);

    const auto cause = Clock::now();
    switch (c.cause) {
      case Cause::PublisherLeaves: publisher.reset(); break;
      case Cause::ForwarderKilled: ASSERT_EQ(::kill(first[0], SIGKILL), 0); break;
      case Cause::IngestGoes: remote.stop(); break;
    }
    // The end's two events follow each other (ffmpeg's own last lines aside), at once.
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return first_end(ev, c.ended) == "status polling Wiederverbinden..."; }, 3s))
        << "the end is not reported within a second or two\n" << joined_events(t.shell);

    // The cause stays for one retry: a start while the publisher or the ingest is away.
    if (c.cause != Cause::ForwarderKilled) {
      ASSERT_TRUE(t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, started) >= 2; }, 10s))
          << "no retry after the pause\n" << joined_events(t.shell);
    }
    if (!c.diagnosis.empty()) {
      EXPECT_TRUE(t.shell.wait_for([&](const auto& ev) { return last_cause(ev) == c.diagnosis; }, 10s))
          << "the failing link is not named\n" << joined_events(t.shell);
    }
    switch (c.cause) {
      case Cause::PublisherLeaves:
        publisher = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
        break;
      case Cause::ForwarderKilled: break;
      case Cause::IngestGoes: ASSERT_EQ(remote.start(), ""); break;
    }
    const auto back = Clock::now();

    // The stream flows again, through one forwarder that started after the first end.
    ASSERT_TRUE(test::probe_until(dir.path(), ingest, 30s)) << "no relay after the cause\n" << joined_events(t.shell);
    const auto relaying = forwarders_to(ingest);
    ASSERT_EQ(relaying.size(), 1u);
    EXPECT_NE(relaying[0], first[0]);
    const auto starts = timeline->of([&](const std::string& e) { return e == "ok " + started; });
    ASSERT_GE(starts.size(), 2u);
    EXPECT_LE(starts.back().at - back, c.start_within) << "the relay's start came late\n" << joined_events(t.shell);
    EXPECT_GE(starts.back().at - cause, kFirstPauseTicks * App::kDefaultTick) << "a start without the pause";

    // It keeps running: the stream still flows a probe later, through the same process.
    const size_t ends = ends_reported(t.shell);
    EXPECT_TRUE(test::probe_until(dir.path(), ingest, 30s));
    EXPECT_EQ(forwarders_to(ingest), relaying);
    EXPECT_EQ(ends_reported(t.shell), ends) << joined_events(t.shell);
    // The ingest takes the stream again: no failing link is named any more.
    EXPECT_TRUE(t.shell.wait_for(
        [](const auto& ev) {
          const std::string last = last_cause(ev);
          return last.empty() || last == "cause none ";
        },
        10s))
        << joined_events(t.shell);

    ASSERT_TRUE(stop_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for([](const auto& ev) { return test::count_log(ev, "Bridge beendet") == 1; }, 10s));
    quorvel::shutdown(t.app);
    EXPECT_TRUE(test::gone(relaying[0]));
  }
  publisher.reset();
  EXPECT_EQ(test::zombie_children(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayRecovery,
    ::testing::Values(Blip{"publisher_leaves", Cause::PublisherLeaves, R"(ffmpeg beendet \(rc=0\))", 5s,
                           "cause obs OBS sendet nicht an live/obs"},
                      Blip{"forwarder_killed", Cause::ForwarderKilled, R"(ffmpeg beendet \(rc=–, Signal 9\))", 4s, ""},
                      Blip{"ingest_goes", Cause::IngestGoes, test::kEndedWithFailure, 5s,
                           "cause ingest Ingest nicht erreichbar"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
