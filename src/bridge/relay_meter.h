#pragma once
// The relay meter: what the TCP counters say about the stream. Bytes the local RTMP
// server receives on its publisher's connection are what OBS sends (or, when the
// server's side cannot be read, what the forwarder reads from the server); bytes the
// remote ingest has acknowledged on the forwarder's connection are what has arrived
// there. ffmpeg's fixed command line reports neither, so the meter reads the operating
// system's counters (once a second, platform/tcp_counters.h) and turns them into the
// "relay-meter" event every two seconds and into the questions the supervisor asks at
// the moment it acts: has the relay stalled, is the ingest connection stuck connecting,
// did the ingest take data lately.
//
// It concludes only from evidence: a reading that failed, or that saw none of the
// forwarder's connections (or one whose counters the system does not give), is no
// sample; it neither moves a total nor counts as data or as silence. Rules count
// samples, not instants. The meter runs on the real clock, not on the supervisor's tick.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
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
// Not flowing yet this long after the start: no longer "connecting". ffmpeg opens the
// ingest's connection only once it has read the start of the stream: measured here
// (bench/relay-meter), the ingest takes the first 10 kB 2.7–3.6 s after the start; 6 s
// leaves two seconds above the slowest healthy start.
inline constexpr std::chrono::seconds kMeterConnectingFor{6};
// The ingest takes the stream ("flowing") when over the last kFlowSamples samples it
// acknowledged at least kFlowMinBytes and at least kFlowMinShare percent of what OBS
// sent meanwhile: an RTMP handshake (about 1.5 kB) or the acknowledgements of a frozen
// ingest's last window are not the stream.
inline constexpr int kFlowSamples = 3;
inline constexpr std::uint64_t kFlowMinBytes = 16 * 1024;
inline constexpr std::uint64_t kFlowMinShare = 25;
// The ingest's acknowledged count unmoved over this many successive samples (failed
// readings skipped) after its connection was seen: the relay is stuck, the supervisor
// replaces it.
inline constexpr int kStallSamples = 10;
inline constexpr std::chrono::seconds kRelayStallAfter{kStallSamples};
// The ingest's application reads nothing although its kernel still acknowledges (a
// frozen ingest, until its receive buffer is full): in each of the last
// kNotReadingSamples samples the window it advertised was closed (under
// kClosedWindowBytes), or shrank by at least half of what it acknowledged meanwhile (at
// least kNotReadingMinBytes) while that was at least kSlowShare percent of what OBS sent.
// A reading ingest drains its buffer at once, so its window stays; on a slow or lossy
// link the window also shrinks, by segments held out of order, while the share falls
// short. The ingest then takes nothing (the flow rule fails); where the system gives no
// window, nothing is concluded from it.
inline constexpr int kNotReadingSamples = 3;
inline constexpr std::uint64_t kNotReadingMinBytes = 1024;
inline constexpr std::uint32_t kClosedWindowBytes = 4096;
// A failed dashboard poll keeps the forwarder while the ingest took data within this span.
inline constexpr std::chrono::seconds kFlowingWithin{5};
// The forwarder's ingest connection seen connecting (SYN sent, nothing established) in
// this many successive samples: the ingest is unreachable.
inline constexpr int kStuckConnectingSamples = 5;
inline constexpr std::chrono::seconds kIngestConnectStuckAfter{kStuckConnectingSamples};
// No sample for this long: "unknown", and nothing is concluded.
inline constexpr std::chrono::seconds kMeterBlindAfter{6};
// The ingest behind: "lagging" while it took less than kSlowShare percent of what OBS
// sent over the last kSlowSamples samples, or while the lag is kLagWarnSeconds or more.
inline constexpr int kSlowSamples = 10;
inline constexpr std::uint64_t kSlowShare = 90;
inline constexpr double kLagWarnSeconds = 3.0;

// Unknown: the meter cannot see the relay; nothing is concluded from it.
enum class MeterState { Connecting, Flowing, Lagging, Stalled, Unknown };
std::string_view to_string(MeterState state);

// Where the OBS figure comes from.
enum class SourceFigure { Server, Forwarder };

// The payload of "relay-meter", keys in this order.
struct MeterReading {
  MeterState state = MeterState::Connecting;
  std::uint64_t source_bps = 0;  // what OBS sends, bits/s
  std::uint64_t ingest_bps = 0;  // acknowledged by the ingest, bits/s
  std::int64_t silent_s = 0;     // whole seconds since the ingest last took data; 0 while it does
  double lag_s = 0;              // how far the ingest is behind live, seconds of the stream's rate
  SourceFigure source = SourceFigure::Forwarder;
  std::string message;
  bool operator==(const MeterReading&) const = default;
};
Json to_json(const MeterReading& reading);

// "6,1 Mbit/s" from 1 Mbit/s on (one decimal, decimal comma), "300 kbit/s" below.
std::string format_rate(std::uint64_t bits_per_second);

// The host and port of an rtmp:// or rtmps:// URL (libcurl's URL parser; port 1935 or
// 443 when none is given); the host in lower case, without brackets. Empty host when the
// URL has none or does not parse.
struct UrlEndpoint {
  std::string host;
  int port = 0;
};
UrlEndpoint endpoint_of(std::string_view url);

// This machine as a URL may name it, known without asking DNS: its host name and the
// addresses of its interfaces (numeric, as endpoint_text writes them, without port).
struct ThisMachine {
  std::string host_name;
  std::set<std::string> addresses;
  static ThisMachine read();
};

// The peers a URL's endpoint can be, decided without resolving a name: a literal
// address is that address ("0.0.0.0" and "::" mean this machine); "localhost", this
// machine's name or one of its addresses means this machine (any loopback peer or one of
// its addresses); any other name may be any address. Always on the URL's port.
class PeerMatch {
 public:
  static PeerMatch of_url(std::string_view url, const ThisMachine& machine);
  // Any peer (the URL is not known).
  PeerMatch() = default;
  bool matches(std::string_view peer) const;
  int port() const { return port_; }

 private:
  enum class Kind { Any, Address, ThisMachine };
  Kind kind_ = Kind::Any;
  int port_ = 0;  // 0: any port
  std::string address_;
  std::set<std::string> own_;
};

// Both ends of a connection, as the counters name them.
struct ConnectionEnds {
  std::string local;
  std::string peer;
  bool operator==(const ConnectionEnds&) const = default;
};

// What the samples say. Not thread-safe: one owner feeds and asks it.
class RelayMeter {
 public:
  // `local`: the local RTMP server; `ingest`: the remote ingest. A connection both match
  // (the ingest an application on the local server) is told by its direction: the one
  // that receives is the source, the one that is acknowledged the ingest.
  RelayMeter(MeterClock::time_point started, PeerMatch local, PeerMatch ingest);

  // One reading at `at`: the forwarder's connections (every process of its group) and
  // the local server's side of its connections (read_tcp_connections_on_port), each an
  // error when it failed.
  void add(MeterClock::time_point at,
           const std::expected<std::vector<TcpConnectionCounters>, std::string>& forwarder,
           const std::expected<std::vector<TcpConnectionCounters>, std::string>& server);

  // The event's payload at `now`.
  MeterReading reading(MeterClock::time_point now) const;
  // Evidence, now, that the relay stalled: its ingest connection was seen, the last
  // reading was a sample, and the acknowledged count has not moved over the last
  // kStallSamples samples.
  bool stalled(MeterClock::time_point now) const;
  // The ingest connection seen connecting and nothing established to the ingest, in
  // each of the last kStuckConnectingSamples samples, the last reading among them.
  bool stuck_connecting(MeterClock::time_point now) const;
  // The ingest took data (the flow rule held) at a sample within `span` before `now`.
  bool acked_within(MeterClock::time_point now, MeterClock::duration span) const;
  // The forwarder's ingest connection last seen established (nullopt before).
  const std::optional<ConnectionEnds>& ingest_connection() const { return ingest_connection_; }
  // Why the last reading was no sample ("" after a sample).
  const std::string& blind_reason() const { return blind_reason_; }

 private:
  struct Sample {
    MeterClock::time_point at;
    std::uint64_t from_forwarder = 0;  // totals since the start
    std::uint64_t from_server = 0;
    std::uint64_t acked = 0;
    bool server_seen = false;  // the server's side was read and held a publisher
    bool connecting = false;   // an ingest connection connecting, none established
    bool takes = false;        // the flow rule held at this sample
    std::optional<std::uint32_t> window;  // the ingest's advertised window, when given
  };
  struct Seen {
    std::uint64_t received = 0;
    std::uint64_t acked = 0;
  };
  bool sees(MeterClock::time_point now) const;
  bool ingest_not_reading() const;
  std::uint64_t source_total(const Sample& s, SourceFigure figure) const;
  SourceFigure figure() const;

  MeterClock::time_point started_;
  PeerMatch local_;
  PeerMatch ingest_;
  std::map<std::string, Seen> forwarder_seen_;  // by both ends, for the forwarder's life
  std::map<std::string, Seen> server_seen_;
  std::set<std::string> forwarder_ends_;  // the forwarder's local ends: its own connections at the server
  bool server_read_once_ = false;
  bool ingest_seen_ = false;
  std::optional<ConnectionEnds> ingest_connection_;
  Sample total_{};
  std::deque<Sample> samples_;  // the last ones
  bool last_was_sample_ = false;
  std::optional<MeterClock::time_point> last_sample_at_;
  std::optional<MeterClock::time_point> last_takes_at_;
  // The smallest backlog (sent minus acknowledged) so far, per figure: the lag is
  // measured above it (the server's cached keyframe given at the start is no lag).
  std::int64_t min_backlog_server_ = 0;
  std::int64_t min_backlog_forwarder_ = 0;
  std::string blind_reason_;
};

}  // namespace quorvel
