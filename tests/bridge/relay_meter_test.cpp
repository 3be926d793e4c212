// The relay meter's rules: readings of the forwarder's connections and of the local
// server's side in, the "relay-meter" payload and the supervisor's answers out, on a
// clock the test sets. Connections are named by both ends, as the readers give them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "bridge/meter_sampler.h"
#include "bridge/publisher_watch.h"
#include "bridge/relay_meter.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;
using Reading = std::expected<std::vector<TcpConnectionCounters>, std::string>;

const MeterClock::time_point t0{};
const ThisMachine kMachine{"studio", {"192.168.1.5", "127.0.0.1", "::1"}};
constexpr const char* kLocalUrl = "rtmp://127.0.0.1:1935/live/obs";
constexpr const char* kIngestUrl = "rtmp://198.51.100.7:1935/app/key";

TcpConnectionCounters conn(const char* local, const char* peer, TcpState state, std::uint64_t received,
                           std::uint64_t acked) {
  return {.peer = peer, .bytes_received = received, .bytes_acked = acked, .local = local, .state = state};
}

// Tests pass plain seconds, fractions included; the cast is needed because a duration in double
// seconds does not convert implicitly to a clock that counts whole ticks.
MeterClock::time_point at(double s) {
  return t0 + std::chrono::duration_cast<MeterClock::duration>(std::chrono::duration<double>(s));
}

// The forwarder's two connections: from the local server, to the ingest.
TcpConnectionCounters from_server(std::uint64_t received, const char* local = "127.0.0.1:50001") {
  return conn(local, "127.0.0.1:1935", TcpState::Established, received, 300);
}
TcpConnectionCounters to_ingest(std::uint64_t acked, const char* local = "10.0.0.2:50002",
                                TcpState state = TcpState::Established) {
  return conn(local, "198.51.100.7:1935", state, 200, acked);
}
Reading relay(std::uint64_t from_obs, std::uint64_t acked) { return std::vector{from_server(from_obs), to_ingest(acked)}; }
// The server's side: OBS's publisher, and the forwarder's own connection, which is no
// part of what OBS sends.
Reading server(std::uint64_t from_obs) {
  return std::vector<TcpConnectionCounters>{conn("127.0.0.1:1935", "127.0.0.1:40000", TcpState::Established, from_obs, 90),
                                            conn("127.0.0.1:1935", "127.0.0.1:50001", TcpState::Established, 300, 7'000'000)};
}
Reading failed() { return std::unexpected(std::string("Sockets von Prozess 42: Permission denied")); }

RelayMeter meter(const char* ingest_url = kIngestUrl) {
  return RelayMeter(t0, PeerMatch::of_url(kLocalUrl, kMachine), PeerMatch::of_url(ingest_url, kMachine));
}

struct Rate {
  std::uint64_t bps;
  const char* text;
};
// GoogleTest finds PrintTo by argument-dependent lookup and prints the bit rate in a failure
// instead of the struct's raw bytes.
void PrintTo(const Rate& r, std::ostream* os) { *os << r.bps; }
class RateText : public ::testing::TestWithParam<Rate> {};
TEST_P(RateText, IsWholeKilobitsBelowOneMegabitAndOneDecimalWithACommaAbove) {
  EXPECT_EQ(format_rate(GetParam().bps), GetParam().text);
}
// The pairs sit on the rounding edges, where halves go up: 499 gives 0 and 500 gives 1 kbit/s.
// 999'500 would round to 1000 kbit/s, so it already changes unit, and 6'150'000 is the first value
// shown as 6,2.
INSTANTIATE_TEST_SUITE_P(Table, RateText,
                         ::testing::Values(Rate{0, "0 kbit/s"}, Rate{499, "0 kbit/s"}, Rate{500, "1 kbit/s"},
                                           Rate{300'000, "300 kbit/s"}, Rate{999'499, "999 kbit/s"},
                                           Rate{999'500, "1,0 Mbit/s"}, Rate{1'000'000, "1,0 Mbit/s"},
                                           Rate{6'100'000, "6,1 Mbit/s"}, Rate{6'149'999, "6,1 Mbit/s"},
                                           Rate{6'150'000, "6,2 Mbit/s"}, Rate{12'345'678, "12,3 Mbit/s"}));

struct Endpoint {
  const char* url;
  const char* host;
  int port;
};
void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.url; }
class UrlEndpoints : public ::testing::TestWithParam<Endpoint> {};
TEST_P(UrlEndpoints, HostAndPortWithTheSchemesDefault) {
  const UrlEndpoint e = endpoint_of(GetParam().url);
  EXPECT_EQ(e.host, GetParam().host);
  EXPECT_EQ(e.port, GetParam().port);
}
INSTANTIATE_TEST_SUITE_P(
    Table, UrlEndpoints,
    ::testing::Values(Endpoint{"rtmp://127.0.0.1:1935/live/obs", "127.0.0.1", 1935},
                      Endpoint{"rtmp://localhost/live/obs", "localhost", 1935},
                      Endpoint{"rtmps://ingest.example:8443/app/key", "ingest.example", 8443},
                      Endpoint{"rtmps://ingest.example/app/key", "ingest.example", 443},
                      Endpoint{"RTMPS://Ingest.Example/app", "ingest.example", 443},
                      Endpoint{"rtmp://user:pw@[::1]:1936/live", "::1", 1936},
                      Endpoint{"rtmp://host:notaport/live", "", 0}, Endpoint{"no url", "", 0}));

struct Match {
  const char* name;
  const char* url;
  const char* peer;
  bool matches;
};
void PrintTo(const Match& m, std::ostream* os) { *os << m.name; }
class PeerMatches : public ::testing::TestWithParam<Match> {};
TEST_P(PeerMatches, ALiteralIsThatAddressThisMachineIsLoopbackOrItsOwnAndANameAnyAddress) {
  EXPECT_EQ(PeerMatch::of_url(GetParam().url, kMachine).matches(GetParam().peer), GetParam().matches);
}
INSTANTIATE_TEST_SUITE_P(
    Table, PeerMatches,
    ::testing::Values(Match{"literal", "rtmp://127.0.0.1:1935/live", "127.0.0.1:1935", true},
                      Match{"literal_other_port", "rtmp://127.0.0.1:1935/live", "127.0.0.1:1936", false},
                      Match{"literal_other_address", "rtmp://198.51.100.7/live", "198.51.100.8:1935", false},
                      Match{"v6_literal", "rtmp://[::1]:1940/live", "[::1]:1940", true},
                      Match{"localhost_v4", "rtmp://localhost/live", "127.0.0.1:1935", true},
                      Match{"localhost_v6", "rtmp://localhost/live", "[::1]:1935", true},
                      Match{"localhost_not_remote", "rtmp://localhost/live", "198.51.100.7:1935", false},
                      Match{"any_address", "rtmp://0.0.0.0/live", "127.0.0.1:1935", true},
                      Match{"any_address_own_lan", "rtmp://0.0.0.0/live", "192.168.1.5:1935", true},
                      Match{"own_name", "rtmp://Studio/live", "127.0.0.1:1935", true},
                      Match{"own_name_local", "rtmp://studio.local/live", "127.0.0.1:1935", true},
                      Match{"own_address", "rtmp://192.168.1.5/live", "127.0.0.1:1935", true},
                      Match{"other_name_any_address", "rtmp://ingest.example/app", "203.0.113.9:1935", true},
                      Match{"other_name_its_port", "rtmps://ingest.example/app", "203.0.113.9:1935", false},
                      Match{"no_url_any", "", "203.0.113.9:7", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayMeter, FirstSecondIsConnectingAndAHandshakeIsNoFlow) {
  RelayMeter m = meter();
  EXPECT_EQ(to_json(m.reading(t0)).dump(),
            R"({"state":"connecting","source_bps":0,"ingest_bps":0,"silent_s":0,"lag_s":0.0,"source":"forwarder",)"
            R"("message":"Verbinde mit dem Ingest..."})");
  // Up to 1.5 kB acknowledged (the RTMP handshake): still connecting, then amber.
  for (int s = 1; s <= 7; ++s) {
    m.add(at(s), relay(60'000ULL * s, 1537), server(60'000ULL * s));
    SCOPED_TRACE(s);
    EXPECT_EQ(m.reading(at(s)).state, s < 6 ? MeterState::Connecting : MeterState::Stalled);
    EXPECT_FALSE(m.acked_within(at(s), kFlowingWithin));
    EXPECT_FALSE(m.stalled(at(s)));
  }
  EXPECT_EQ(m.reading(at(7)).message, "Keine Daten beim Ingest seit 7 s");
}

TEST(RelayMeter, FlowingShowsWhatOBSSendsToTheServerNotTheForwardersOwnConnection) {
  RelayMeter m = meter();
  m.add(at(0), relay(0, 1), server(5'000'000));  // OBS published before: no part of the relay
  // The server gives the forwarder a burst (its cached keyframe), then 125 000 B/s.
  for (int s = 1; s <= 6; ++s) {
    m.add(at(s), relay(400'000ULL + 125'000ULL * s, 400'000ULL + 125'000ULL * s), server(5'000'000ULL + 125'000ULL * s));
  }
  const MeterReading r = m.reading(at(6));
  EXPECT_EQ(r, (MeterReading{MeterState::Flowing, 1'000'000, 1'000'000, 0, 0.0, SourceFigure::Server,
                             "OBS 1,0 Mbit/s → Ingest 1,0 Mbit/s"}));
  EXPECT_TRUE(m.acked_within(at(6), kFlowingWithin));
  EXPECT_FALSE(m.stalled(at(6)));
}

// An ingest whose kernel acknowledges while its application reads nothing (frozen): the
// window it advertises shrinks by what arrives. Flowing only while it drains its buffer;
// a window the system does not give, or one dip, concludes nothing.
struct WindowCase {
  const char* name;
  std::vector<std::optional<std::uint32_t>> windows;  // per second, from second 1 on
  MeterState at_the_end;
  std::uint64_t acked_per_second = 125'000;  // of the 125 000 B OBS sends each second
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
class IngestWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(IngestWindow, AShrinkingWindowIsAnIngestThatReadsNothing) {
  const WindowCase& c = GetParam();
  RelayMeter m = meter();
  m.add(at(0), relay(0, 1), server(0));
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  for (size_t i = 0; i < c.windows.size(); ++i) {
    sent += 125'000;
    acked += c.acked_per_second;
    Reading r = relay(sent, acked);
    r->back().peer_window = c.windows[i];
    m.add(at(static_cast<double>(i + 1)), r, server(sent));
  }
  const MeterReading r = m.reading(at(static_cast<double>(c.windows.size())));
  EXPECT_EQ(r.state, c.at_the_end) << r.message;
  EXPECT_FALSE(m.stalled(at(static_cast<double>(c.windows.size())))) << "the acknowledgements go on: no stall";
}

const std::uint32_t kFull = 3'000'000;
INSTANTIATE_TEST_SUITE_P(
    Table, IngestWindow,
    ::testing::Values(
        WindowCase{"drained_at_once", {kFull, kFull, kFull, kFull, kFull, kFull}, MeterState::Flowing},
        WindowCase{"no_window_given", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                   MeterState::Flowing},
        WindowCase{"frozen_three_seconds",
                   {kFull, kFull, kFull, kFull - 125'000, kFull - 250'000, kFull - 375'000},
                   MeterState::Stalled},
        WindowCase{"one_slow_read", {kFull, kFull, kFull, kFull - 125'000, kFull, kFull}, MeterState::Flowing},
        WindowCase{"frozen_then_reading_again",
                   {kFull, kFull - 125'000, kFull - 250'000, kFull - 375'000, kFull, kFull, kFull},
                   MeterState::Flowing},
        WindowCase{"window_lost_midway",
                   {kFull, kFull, kFull - 125'000, std::nullopt, kFull - 375'000, kFull - 500'000},
                   MeterState::Flowing},
        // Full, the buffer takes a last few bytes a second: as frozen as before.
        WindowCase{"closed", {kFull, kFull, kFull - 125'000, 2'000, 0, 0}, MeterState::Stalled, 2'000},
        // Segments held out of order behind a loss also narrow the window: on a link that
        // carries 60 % it is a slow link, not an ingest that reads nothing.
        WindowCase{"slow_link_out_of_order",
                   {kFull, kFull, kFull, kFull - 60'000, kFull - 120'000, kFull - 180'000, kFull - 240'000,
                    kFull - 300'000, kFull - 360'000, kFull - 420'000, kFull - 480'000},
                   MeterState::Lagging, 75'000}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(RelayMeter, WithoutTheServersSideTheFigureIsWhatTheForwarderReads) {
  RelayMeter m = meter();
  for (int s = 0; s <= 4; ++s) m.add(at(s), relay(100'000ULL * s, 100'000ULL * s), failed());
  const MeterReading r = m.reading(at(4));
  EXPECT_EQ(r.state, MeterState::Flowing);
  EXPECT_EQ(r.source, SourceFigure::Forwarder);
  EXPECT_EQ(r.source_bps, 800'000u);
  EXPECT_EQ(to_json(r)["source"], "forwarder");
}

TEST(RelayMeter, FailedReadingsAreNoSamplesNeitherASpikeNorSilenceNorTheEndOfAStall) {
  RelayMeter m = meter();
  std::uint64_t obs = 0;
  std::uint64_t acked = 0;
  for (int s = 0; s <= 6; ++s) {
    if (s % 3 == 2) {
      m.add(at(s), failed(), failed());  // every third reading fails
    } else {
      m.add(at(s), relay(obs, acked), server(obs));
    }
    obs += 100'000;
    acked += 100'000;
  }
  // No burst after a gap: the rate is the stream's.
  EXPECT_EQ(m.reading(at(6)).state, MeterState::Flowing);
  EXPECT_EQ(m.reading(at(6)).ingest_bps, 800'000u);
  EXPECT_EQ(m.reading(at(6)).source_bps, 800'000u);
  // A reading that sees none of the forwarder's connections is no sample either.
  m.add(at(7), Reading(std::vector<TcpConnectionCounters>{}), server(obs));
  EXPECT_EQ(m.blind_reason(), "keine Verbindung des Weiterleiters sichtbar");
  // The ingest freezes from 7 s on; with every third reading failing the stall needs
  // kStallSamples samples without movement, however long that takes.
  int samples = 0;
  int s = 8;
  for (; samples < kStallSamples; ++s) {
    obs += 100'000;
    if (s % 3 == 2) {
      m.add(at(s), failed(), failed());
      EXPECT_FALSE(m.stalled(at(s))) << s;  // asked right after a failure: no sample, no verdict
      continue;
    }
    m.add(at(s), relay(obs, acked), server(obs));
    ++samples;
    EXPECT_FALSE(m.stalled(at(s))) << s;
  }
  m.add(at(s), relay(obs, acked), server(obs));
  EXPECT_TRUE(m.stalled(at(s)));
  EXPECT_EQ(m.reading(at(s)).state, MeterState::Stalled);
  // No latch: the ingest takes data again and the answer is no, at once.
  m.add(at(s + 1), relay(obs, acked + 200'000), server(obs));
  EXPECT_FALSE(m.stalled(at(s + 1)));
  EXPECT_NE(m.reading(at(s + 1)).state, MeterState::Stalled);
}

TEST(RelayMeter, BlindForSixSecondsIsUnknownAndNeverStalled) {
  RelayMeter m = meter();
  m.add(at(0), relay(0, 1), server(0));
  m.add(at(1), relay(100'000, 100'000), server(100'000));
  for (int s = 2; s <= 20; ++s) {
    m.add(at(s), failed(), failed());
    SCOPED_TRACE(s);
    EXPECT_FALSE(m.stalled(at(s)));
    if (s - 1 >= 6) {
      const MeterReading r = m.reading(at(s));
      EXPECT_EQ(r.state, MeterState::Unknown);
      EXPECT_EQ(r.message, "Keine Messwerte — Stream wird nicht überwacht");
      EXPECT_EQ(r.lag_s, 0.0);
    } else {
      EXPECT_NE(m.reading(at(s)).state, MeterState::Unknown);
    }
  }
  EXPECT_EQ(m.blind_reason(), "Sockets von Prozess 42: Permission denied");
  // A diverted ingest connection (no counters) makes the meter blind, not the relay stalled.
  RelayMeter diverted = meter();
  for (int s = 0; s <= 20; ++s) {
    diverted.add(at(s), std::vector{from_server(100'000ULL * s), to_ingest(0, "10.0.0.2:50002", TcpState::Unmeasured)},
                 server(100'000ULL * s));
    EXPECT_FALSE(diverted.stalled(at(s)));
  }
  EXPECT_EQ(diverted.reading(at(20)).state, MeterState::Unknown);
}

TEST(RelayMeter, AnIngestOnTheLocalServerIsToldByItsDirection) {
  // The ingest is an application of the same server: both connections go to 127.0.0.1:1935.
  RelayMeter m = meter("rtmp://127.0.0.1:1935/ingest/key");
  const auto both = [](std::uint64_t received, std::uint64_t acked) {
    return Reading(std::vector<TcpConnectionCounters>{
        conn("127.0.0.1:50001", "127.0.0.1:1935", TcpState::Established, received, 400),
        conn("127.0.0.1:50002", "127.0.0.1:1935", TcpState::Established, 350, acked)});
  };
  const auto server_side = [](std::uint64_t obs) {
    return Reading(std::vector<TcpConnectionCounters>{
        conn("127.0.0.1:1935", "127.0.0.1:40000", TcpState::Established, obs, 90),
        conn("127.0.0.1:1935", "127.0.0.1:50001", TcpState::Established, 400, 9'000'000),
        // The forwarder's publish to the ingest application arrives at the same server.
        conn("127.0.0.1:1935", "127.0.0.1:50002", TcpState::Established, 9'000'000, 350)});
  };
  for (int s = 0; s <= 12; ++s) m.add(at(s), both(50'000ULL * s, 50'000ULL * s), server_side(50'000ULL * s));
  const MeterReading r = m.reading(at(12));
  EXPECT_EQ(r.state, MeterState::Flowing);
  EXPECT_EQ(r.source, SourceFigure::Server);
  EXPECT_EQ(r.source_bps, 400'000u);
  EXPECT_EQ(r.ingest_bps, 400'000u);
  EXPECT_FALSE(m.stalled(at(12)));
}

TEST(RelayMeter, ANewConnectionCountsFromZeroAndCountersWrapAtTwoToTheThirtyTwo) {
  RelayMeter m = meter();
  // macOS counts in sequence numbers, modulo 2^32.
  m.add(at(0), relay(0xFFFF'0000ULL, 0xFFFF'0000ULL), server(0xFFFF'0000ULL));
  m.add(at(1), relay(0xFFFF'F000ULL, 0xFFFF'F000ULL), server(0xFFFF'F000ULL));
  m.add(at(2), relay(0x0000'0800ULL, 0x0000'0800ULL), server(0x0000'0800ULL));  // wrapped: 0x1800 more
  EXPECT_EQ(m.reading(at(2)).ingest_bps, (0xF000ULL + 0x1800ULL) * 8 / 2);
  EXPECT_EQ(m.reading(at(2)).source_bps, (0xF000ULL + 0x1800ULL) * 8 / 2);
  m.add(at(3), relay(0x0000'1000ULL, 0x0000'1000ULL), server(0x0000'1000ULL));
  // ffmpeg reconnects to the ingest: a new local port, counting from its own 0, no gap.
  m.add(at(4), Reading(std::vector{from_server(0x0000'1800ULL), to_ingest(500, "10.0.0.2:50999")}), server(0x1800ULL));
  EXPECT_EQ(m.reading(at(4)).ingest_bps, (0x800ULL + 500) * 8 / 2);
  // A counter that went back (a reader's slip) is no progress, not four gigabytes.
  m.add(at(5), Reading(std::vector{from_server(0x0000'2000ULL), to_ingest(400, "10.0.0.2:50999")}), server(0x2000ULL));
  EXPECT_EQ(m.reading(at(5)).ingest_bps, 500u * 8 / 2);
}

TEST(RelayMeter, AnIngestConnectionStuckConnectingIsToldAfterFiveSamples) {
  RelayMeter m = meter();
  for (int s = 0; s <= 7; ++s) {
    m.add(at(s), std::vector{from_server(10'000ULL * s), to_ingest(0, "10.0.0.2:50002", TcpState::Connecting)},
          server(10'000ULL * s));
    EXPECT_EQ(m.stuck_connecting(at(s)), s + 1 >= kStuckConnectingSamples) << s;
    EXPECT_FALSE(m.stalled(at(s))) << "no established connection was seen";
  }
  // A failed reading: no answer from it.
  m.add(at(8), failed(), failed());
  EXPECT_FALSE(m.stuck_connecting(at(8)));
  // Connected at last.
  m.add(at(9), relay(90'000, 2000), server(90'000));
  EXPECT_FALSE(m.stuck_connecting(at(9)));
}

TEST(RelayMeter, ASlowUplinkIsLaggingWithTheShareAndTheLagBehindLive) {
  RelayMeter m = meter();
  // The start's burst (the server's cached keyframe) reaches the ingest at once: no lag.
  m.add(at(0), relay(0, 1), server(0));
  m.add(at(1), relay(300'000, 300'000), server(100'000));
  EXPECT_EQ(m.reading(at(1)).lag_s, 0.0);
  // Then OBS sends 100 000 B/s, the ingest takes 60 000 B/s.
  std::optional<int> warned;
  for (int s = 2; s <= 30; ++s) {
    m.add(at(s), relay(300'000ULL + 100'000ULL * (s - 1), 300'000ULL + 60'000ULL * (s - 1)),
          server(100'000ULL * s));
    const MeterReading r = m.reading(at(s));
    SCOPED_TRACE(s);
    EXPECT_TRUE(r.state == MeterState::Flowing || r.state == MeterState::Lagging) << to_json(r).dump();
    if (r.state == MeterState::Lagging && !warned) warned = s;
  }
  ASSERT_TRUE(warned.has_value());
  EXPECT_LE(*warned, 10) << "warned within 10 s";
  // 40 000 B/s fall behind from 1 s on: 29 s × 0.4 = 11.6 s.
  const MeterReading r = m.reading(at(30));
  EXPECT_NEAR(r.lag_s, 11.6, 0.5);
  EXPECT_EQ(r.message, "Upload zu langsam — Ingest erhält 60 % · 12 s hinter Live");
  EXPECT_TRUE(m.acked_within(at(30), kFlowingWithin));
}

// The watch over the local server's side, fed by the test: a handshake is no publisher,
// data is, once per appearance; an unreadable table is no answer.
TEST(PublisherWatch, APublisherAppearsWhenItsConnectionCarriesDataAndOnlyThen) {
  std::mutex mutex;
  Reading table = std::vector<TcpConnectionCounters>{};
  std::atomic<int> appeared{0};
  const auto set = [&](Reading r) {
    std::lock_guard lock(mutex);
    table = std::move(r);
  };
  const auto publisher = [](std::uint64_t received) {
    return Reading(std::vector{conn("127.0.0.1:1935", "127.0.0.1:40000", TcpState::Established, received, 3073)});
  };
  PublisherWatch watch(
      kLocalUrl, [&] { ++appeared; },
      [&](std::uint16_t port) {
        EXPECT_EQ(port, 1935);
        std::lock_guard lock(mutex);
        return table;
      },
      10ms);
  ASSERT_TRUE(test::eventually([&] { return watch.publisher_present() == false; }));
  set(publisher(3537));  // a handshake and its commands: a player sends as much
  ASSERT_TRUE(test::eventually([&] { return watch.publisher_present() == false; }));
  set(publisher(3537 + 60'000));
  ASSERT_TRUE(test::eventually([&] { return appeared.load() == 1; }));
  EXPECT_EQ(watch.publisher_present(), true);
  set(failed());
  ASSERT_TRUE(test::eventually([&] { return !watch.publisher_present().has_value(); }));
  set(std::vector<TcpConnectionCounters>{});  // OBS gone
  ASSERT_TRUE(test::eventually([&] { return watch.publisher_present() == false; }));
  EXPECT_EQ(appeared.load(), 1);
  set(publisher(200'000));  // back, a new connection with its first keyframe
  ASSERT_TRUE(test::eventually([&] { return appeared.load() == 2; }));
}

// Blind: the event says unknown, the log says once why, and the supervisor hears no stall.
TEST(MeterSampler, ABlindMeterSaysUnknownAndLogsTheReadersErrorOnce) {
  test::TestApp t;
  std::atomic<int> stalls{0};
  MeterSampler sampler(
      t.app, ::getpid(), kLocalUrl, kIngestUrl, MeterSampler::Signals{.on_stall = [&] { ++stalls; }, .on_stuck_connecting = {}},
      [](pid_t) { return failed(); }, [](std::uint16_t) { return failed(); });
  const std::string line =
      "Keine Messwerte seit 6 s (Sockets von Prozess 42: Permission denied) — Stream wird nicht überwacht";
  ASSERT_TRUE(t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, line) == 1; }, 20s));
  EXPECT_EQ(sampler.state(), MeterState::Unknown);
  EXPECT_FALSE(sampler.stalled());
  ASSERT_TRUE(t.shell.wait_for([](const auto& ev) {
    size_t unknown = 0;
    for (const auto& e : ev) {
      if (e.name == "relay-meter" && e.payload.at("state") == "unknown") ++unknown;
    }
    return unknown >= 2;
  }, 20s));
  sampler.stop();
  EXPECT_EQ(test::count_log(t.shell.events(), line), 1u);
  EXPECT_EQ(stalls.load(), 0);
}

}  // namespace
}  // namespace quorvel
