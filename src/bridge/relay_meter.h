#pragma once
// The relay meter: what the forwarder's two TCP connections say about the stream.
// Bytes received from the local RTMP server are what OBS sends; bytes the remote
// ingest has acknowledged are what has arrived there. ffmpeg's fixed command line
// reports neither, so the meter reads the operating system's counters (once a second,
// platform/tcp_counters.h) and turns them into the "relay-meter" event every two
// seconds, and into the two questions the supervisor asks: has the relay stalled, and
// did the ingest acknowledge anything lately.
//
// The meter runs on the real clock, not on the supervisor's tick: it measures bytes
// per real second, and a relay stalls in real seconds whatever the tick.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/tcp_counters.h"

namespace quorvel {

using MeterClock = std::chrono::steady_clock;

inline constexpr std::string_view kRelayMeterEvent = "relay-meter";
inline constexpr std::chrono::seconds kMeterSampleEvery{1};
// One event per this many samples, with the rates over that span.
inline constexpr int kMeterSamplesPerEvent = 2;
// Nothing acknowledged for this long after the last acknowledgement: the line turns
// amber ("stalled").
inline constexpr std::chrono::seconds kMeterSilentAfter{3};
// Nothing acknowledged at all this long after the start: "stalled" too. ffmpeg opens
// the ingest's connection only once it has read the start of the stream: measured here
// (bench/relay-meter), the ingest acknowledges the first bytes (the RTMP handshake)
// 2.0–3.0 s after the start and the first 10 kB 2.7–3.6 s after it, with a keyframe
// every second; with one every two seconds the first keyframe arrives 2.6–4.1 s after
// the start. 6 s leaves two seconds above the slowest healthy start and still turns
// amber four seconds before the stall restart.
inline constexpr std::chrono::seconds kMeterConnectingFor{6};
// A relay that has run this long and whose ingest acknowledged nothing new for this
// long is stuck: the supervisor ends and replaces it.
inline constexpr std::chrono::seconds kRelayStallAfter{10};
// A failed dashboard poll keeps the forwarder while the ingest acknowledged data
// within this span.
inline constexpr std::chrono::seconds kFlowingWithin{5};

// The forwarder's ingest connection seen connecting this long: the ingest is unreachable.
inline constexpr std::chrono::seconds kIngestConnectStuckAfter{5};

// Unknown: the meter cannot see the relay (no reading, or none of the forwarder's
// connections); nothing is concluded from it.
enum class MeterState { Connecting, Flowing, Stalled, Unknown };
std::string_view to_string(MeterState state);

// The payload of "relay-meter", keys in this order.
struct MeterReading {
  MeterState state = MeterState::Connecting;
  std::uint64_t source_bps = 0;  // received from the local RTMP server, bits/s
  std::uint64_t ingest_bps = 0;  // acknowledged by the ingest, bits/s
  std::int64_t silent_s = 0;     // whole seconds since the ingest last acknowledged new bytes; 0 while flowing
  std::string message;
  bool operator==(const MeterReading&) const = default;
};
Json to_json(const MeterReading& reading);

// "6,1 Mbit/s" from 1 Mbit/s on (one decimal, decimal comma), "300 kbit/s" below.
std::string format_rate(std::uint64_t bits_per_second);

// Which peers are the local RTMP server: "host:port" as tcp_counters writes them. Every
// other connection of the forwarder is the ingest.
class LocalServer {
 public:
  // The server of `local_rtmp`; a name is resolved here (blocking: call it off the
  // supervisor's thread). A name that does not resolve matches loopback peers.
  static LocalServer of_url(std::string_view local_rtmp);
  // Exactly these peers (tests).
  explicit LocalServer(std::set<std::string> peers, int port = 0) : peers_(std::move(peers)), port_(port) {}
  bool is(std::string_view peer) const;

 private:
  std::set<std::string> peers_;
  int port_ = 0;  // with no peers: any loopback peer on this port
};

// The host and port of an rtmp:// or rtmps:// URL (port 1935 or 443 when none is
// given); the host without brackets. Empty host when the URL has none.
struct UrlEndpoint {
  std::string host;
  int port = 0;
};
UrlEndpoint endpoint_of(std::string_view url);

// What the samples say. Not thread-safe: one owner feeds and asks it.
class RelayMeter {
 public:
  RelayMeter(MeterClock::time_point started, LocalServer local);

  // One reading of the forwarder's connections, taken at `at`.
  void add(MeterClock::time_point at, const std::vector<TcpConnectionCounters>& connections);

  // The event's payload at `now`, rates over the last kMeterSamplesPerEvent samples.
  MeterReading reading(MeterClock::time_point now) const;
  // Ran kRelayStallAfter and nothing new acknowledged for as long.
  bool stalled(MeterClock::time_point now) const;
  // The ingest acknowledged new bytes within `span` before `now`.
  bool acked_within(MeterClock::time_point now, MeterClock::duration span) const;

 private:
  struct Total {
    MeterClock::time_point at;
    std::uint64_t source = 0;
    std::uint64_t ingest = 0;
  };
  MeterClock::time_point started_;
  LocalServer local_;
  std::map<std::string, std::uint64_t> last_received_;  // by connection
  std::map<std::string, std::uint64_t> last_acked_;
  std::deque<Total> totals_;  // the start and the last samples
  bool acked_ = false;
  MeterClock::time_point last_ack_at_{};
};

}  // namespace quorvel
