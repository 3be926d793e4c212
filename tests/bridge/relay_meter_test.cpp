// The relay meter's arithmetic: samples of the forwarder's two connections in, the
// "relay-meter" payload, the stall and the recent-flow answers out, on a clock the
// test sets.
#include <gtest/gtest.h>

#include "bridge/relay_meter.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

const MeterClock::time_point t0{};
constexpr const char* kLocal = "127.0.0.1:1935";
// The same port as the local server: the address tells them apart.
constexpr const char* kIngest = "198.51.100.7:1935";

// Tests pass plain seconds, fractions included; the cast is needed because a duration in double
// seconds does not convert implicitly to a clock that counts whole ticks.
MeterClock::time_point at(double s) {
  return t0 + std::chrono::duration_cast<MeterClock::duration>(std::chrono::duration<double>(s));
}

// One sample as running totals, not increments: peer, bytes received from it, bytes it
// acknowledged. The fixed 300 and 200 run against the relay's direction and must not show up in a
// rate.
std::vector<TcpConnectionCounters> relay(std::uint64_t from_obs, std::uint64_t acked_by_ingest) {
  return {{kLocal, from_obs, 300}, {kIngest, 200, acked_by_ingest}};
}

// The meter is told which peer is the local server; kIngest is not in that list, so its
// acknowledged bytes make up the ingest rate.
RelayMeter meter() { return RelayMeter(t0, LocalServer({kLocal})); }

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
// A missing port gives 1935 for rtmp and 443 for rtmps, and an unreadable port falls back the same
// way. User info and IPv6 brackets are dropped from the host; text without a scheme yields an
// empty host and port 0.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlEndpoints,
    ::testing::Values(Endpoint{"rtmp://127.0.0.1:1935/live/obs", "127.0.0.1", 1935},
                      Endpoint{"rtmp://localhost/live/obs", "localhost", 1935},
                      Endpoint{"rtmps://ingest.example:8443/app/key", "ingest.example", 8443},
                      Endpoint{"rtmps://ingest.example/app/key", "ingest.example", 443},
                      Endpoint{"rtmp://user:pw@[::1]:1936/live", "::1", 1936},
                      Endpoint{"rtmp://host:notaport/live", "host", 1935}, Endpoint{"no url", "", 0}));

TEST(LocalServerPeers, ALiteralAddressIsThatPeerOnlyAndAnUnresolvedNameIsLoopback) {
  const LocalServer literal = LocalServer::of_url("rtmp://127.0.0.1:1935/live/obs");
  EXPECT_TRUE(literal.is("127.0.0.1:1935"));
  EXPECT_FALSE(literal.is("127.0.0.1:1936"));
  EXPECT_FALSE(literal.is(kIngest));
  const LocalServer v6 = LocalServer::of_url("rtmp://[::1]:1940/live/obs");
  EXPECT_TRUE(v6.is("[::1]:1940"));
  EXPECT_FALSE(v6.is("127.0.0.1:1940"));
  const LocalServer localhost = LocalServer::of_url("rtmp://localhost:1935/live/obs");
  EXPECT_TRUE(localhost.is("127.0.0.1:1935"));
  EXPECT_FALSE(localhost.is(kIngest));
  // With no known addresses, loopback of either family on the given port counts as local.
  const LocalServer unresolved({}, 1935);
  EXPECT_TRUE(unresolved.is("127.0.0.1:1935"));
  EXPECT_TRUE(unresolved.is("[::1]:1935"));
  // 19350 begins with 1935, so this fails if the port is compared as a prefix.
  EXPECT_FALSE(unresolved.is("127.0.0.1:19350"));
  EXPECT_FALSE(unresolved.is(kIngest));
}

TEST(RelayMeter, FirstReadingIsConnectingWithNothingMeasured) {
  RelayMeter m = meter();
  m.add(t0, {});
  EXPECT_EQ(m.reading(t0), (MeterReading{MeterState::Connecting, 0, 0, 0, "Verbinde mit dem Ingest …"}));
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(to_json(m.reading(t0)).dump(),
            R"({"state":"connecting","source_bps":0,"ingest_bps":0,"silent_s":0,"message":"Verbinde mit dem Ingest …"})");
}

TEST(RelayMeter, AFlowingRelayShowsBothRatesOverTheLastTwoSeconds) {
  RelayMeter m = meter();
  m.add(t0, {});
  // 125 000 bytes a second from OBS (1 Mbit/s) after a burst of 4 MB in the first
  // second, 100 000 acknowledged (800 kbit/s): the burst must not linger.
  for (int s = 1; s <= 6; ++s) m.add(at(s), relay(4'000'000ULL + 125'000ULL * s, 100'000ULL * s));
  // The window runs from 4 s to 6 s: 250 000 bytes from OBS × 8 / 2 s is 1 Mbit/s. An average
  // since t0 would still hold the burst and show about 6,3 Mbit/s.
  const MeterReading r = m.reading(at(6));
  EXPECT_EQ(r, (MeterReading{MeterState::Flowing, 1'000'000, 800'000, 0, "OBS 1,0 Mbit/s → Ingest 800 kbit/s"}));
  EXPECT_FALSE(m.stalled(at(6)));
  EXPECT_TRUE(m.acked_within(at(6), kFlowingWithin));
}

TEST(RelayMeter, RatesUseTheTimeThatReallyPassedBetweenSamples) {
  RelayMeter m = meter();
  m.add(t0, {});
  m.add(at(1), relay(100'000, 100'000));
  m.add(at(3.5), relay(350'000, 350'000));  // a late sample: 3.5 s for 350 kB
  // Dividing by the real gap matters: 250 000 bytes × 8 / 2.5 s is 800 000, while a fixed two
  // seconds would give 1 000 000.
  EXPECT_EQ(m.reading(at(3.5)).ingest_bps, 800'000u);
  EXPECT_EQ(m.reading(at(3.5)).source_bps, 800'000u);
}

TEST(RelayMeter, AnIngestThatNeverAcknowledgesIsConnectingThenStalledThenStuck) {
  RelayMeter m = meter();
  for (int s = 0; s <= 10; ++s) {
    // The 300 bytes acknowledged by the local server must not pass for progress at the ingest.
    m.add(at(s), {{kLocal, 50'000ULL * s, 300}});  // OBS sends, no ingest connection
    SCOPED_TRACE(s);
    const MeterReading r = m.reading(at(s));
    // At 1 s just one second has passed, so 50 000 bytes × 8 / 1 s already gives the full rate.
    EXPECT_EQ(r.source_bps, s == 0 ? 0u : 400'000u);
    EXPECT_EQ(r.ingest_bps, 0u);
    // Without a first acknowledgement, silence counts from the meter's start.
    EXPECT_EQ(r.silent_s, s);
    if (at(s) - t0 < kMeterConnectingFor) {
      EXPECT_EQ(r.state, MeterState::Connecting);
      EXPECT_EQ(r.message, "Verbinde mit dem Ingest …");
    } else {
      EXPECT_EQ(r.state, MeterState::Stalled);
      EXPECT_EQ(r.message, "Keine Daten beim Ingest seit " + std::to_string(s) + " s");
    }
    EXPECT_EQ(m.stalled(at(s)), at(s) - t0 >= kRelayStallAfter);
    EXPECT_FALSE(m.acked_within(at(s), kFlowingWithin));
  }
}

TEST(RelayMeter, AFrozenIngestTurnsAmberAfterThreeSecondsAndStuckAfterTen) {
  RelayMeter m = meter();
  m.add(t0, {});
  for (int s = 1; s <= 4; ++s) m.add(at(s), relay(40'000ULL * s, 40'000ULL * s));
  // From 4 s on the ingest acknowledges nothing; OBS keeps sending for a while.
  for (int s = 5; s <= 15; ++s) {
    m.add(at(s), relay(40'000ULL * s, 160'000));
    SCOPED_TRACE(s);
    const MeterReading r = m.reading(at(s));
    // The last 40 kB acknowledged (at 4 s) leave the two-second window after 6 s.
    EXPECT_EQ(r.ingest_bps, s == 5 ? 160'000u : 0u);
    // Silence counts from the last acknowledgement at 4 s. Below three seconds the state stays
    // Flowing and silent_s stays 0, even at 6 s, when the rate has already dropped to 0.
    if (s - 4 < 3) {
      EXPECT_EQ(r.state, MeterState::Flowing);
      EXPECT_EQ(r.silent_s, 0);
      EXPECT_EQ(r.message, s == 5 ? "OBS 320 kbit/s → Ingest 160 kbit/s" : "OBS 320 kbit/s → Ingest 0 kbit/s");
    } else {
      EXPECT_EQ(r.state, MeterState::Stalled);
      EXPECT_EQ(r.silent_s, s - 4);
      EXPECT_EQ(r.message, "Keine Daten beim Ingest seit " + std::to_string(s - 4) + " s");
    }
    // Both limits are inclusive: data still counts as recent at 9 s, five seconds after the last
    // acknowledgement, and the stall begins at 14 s, well after the reading turned Stalled at 7 s.
    EXPECT_EQ(m.acked_within(at(s), kFlowingWithin), s - 4 <= 5);
    EXPECT_EQ(m.stalled(at(s)), s - 4 >= 10);
  }
  // The ingest takes data again: flowing at once.
  m.add(at(16), relay(640'000, 170'000));
  // 10 000 newly acknowledged bytes are enough to end the silence; no steady run is required
  // first.
  EXPECT_EQ(m.reading(at(16)).state, MeterState::Flowing);
  EXPECT_FALSE(m.stalled(at(16)));
}

TEST(RelayMeter, CountersThatWrapAtTwoToTheThirtyTwoAndANewConnectionCountForward) {
  RelayMeter m = meter();
  m.add(t0, {});
  m.add(at(1), relay(0xFFFF'F000ULL, 0xFFFF'F000ULL));
  m.add(at(2), relay(0x0000'0800ULL, 0x0000'0800ULL));  // wrapped: 0x1800 bytes more
  // The window reaches back to t0, when no connection was listed, so the first counter counts in
  // full, plus 0x1000 up to the wrap and 0x800 after it.
  EXPECT_EQ(m.reading(at(2)).ingest_bps, (0xFFFF'F000ULL + 0x1800ULL) * 8 / 2);
  m.add(at(3), relay(0x0000'1000ULL, 0x0000'1000ULL));
  // A new connection to the same ingest (far below the old counter) counts from 0.
  m.add(at(4), relay(0x0000'1000ULL, 500));
  // From 2 s to 4 s: 0x800 bytes on the old connection plus 500 on the new one. Taking the drop
  // from 0x1000 to 500 for a wrap would add almost 4 GiB.
  EXPECT_EQ(m.reading(at(4)).ingest_bps, (0x800ULL + 500) * 8 / 2);
  // A connection that left the list and comes back counts from 0 as well.
  m.add(at(5), {{kLocal, 0x0000'1000ULL, 300}});
  m.add(at(6), relay(0x0000'1000ULL, 1000));
  // The window starts at 4 s, where the counter stood at 500. All 1000 bytes count, not the
  // difference of 500, because the connection was absent at 5 s.
  EXPECT_EQ(m.reading(at(6)).ingest_bps, 1000u * 8 / 2);
}

}  // namespace
}  // namespace quorvel
