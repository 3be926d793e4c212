#pragma once
// The relay meter's own thread, alive exactly as long as one forwarder: it reads the
// TCP counters of the forwarder's process group and of the local server's side every
// second, emits "relay-meter" every two seconds (the first right at its start), logs
// once when it goes blind and once per lagging episode, and signals the supervisor when
// it sees a stall or an ingest stuck connecting. A thread of its own, because the
// supervisor's thread may wait in dashboard requests; the supervisor still does
// everything about the forwarder itself, asking the meter at the moment it acts.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/relay_meter.h"

namespace quorvel {

class App;

// The forwarder's connections (a seam for tests; the default reads its whole group
// through the identity taken when the meter starts).
using TcpCounterReader =
    std::function<std::expected<std::vector<TcpConnectionCounters>, std::string>(pid_t)>;
// The local server's side of its connections on a port (default: read_tcp_connections_on_port).
using ServerSideReader =
    std::function<std::expected<std::vector<TcpConnectionCounters>, std::string>(std::uint16_t)>;

class MeterSampler {
 public:
  // Each runs on the meter's thread and only signals: the supervisor then asks the
  // meter itself (stalled(), stuck_connecting()) at the moment it acts.
  struct Signals {
    // The meter has evidence that the relay stalled.
    std::function<void()> on_stall;
    // The forwarder's ingest connection has been seen connecting (SYN sent, nothing
    // established) for kIngestConnectStuckAfter.
    std::function<void()> on_stuck_connecting;
  };
  using OnStall = std::function<void()>;

  // Starts sampling the forwarder `pid` now. `pid` must be the caller's child, not yet
  // reaped (the forwarder's handle is alive): its identity is taken here, so that a pid
  // reused after the reap is never read. `local_rtmp` names the local server,
  // `remote_rtmp` the ingest (empty: any connection that is not the local server's).
  MeterSampler(App& app, pid_t pid, std::string local_rtmp, std::string remote_rtmp, Signals signals,
               TcpCounterReader reader = {}, ServerSideReader server = {});
  MeterSampler(App& app, pid_t pid, std::string local_rtmp, Signals signals, TcpCounterReader reader = {})
      : MeterSampler(app, pid, std::move(local_rtmp), std::string(), std::move(signals), std::move(reader)) {}
  MeterSampler(App& app, pid_t pid, std::string local_rtmp, OnStall on_stall, TcpCounterReader reader = {})
      : MeterSampler(app, pid, std::move(local_rtmp), std::string(),
                     Signals{.on_stall = std::move(on_stall), .on_stuck_connecting = {}}, std::move(reader)) {}
  MeterSampler(const MeterSampler&) = delete;
  MeterSampler& operator=(const MeterSampler&) = delete;
  // Stops and joins: no event of this meter comes after it returns.
  ~MeterSampler();
  void stop();

  // Whether the ingest took data within `span` (any thread).
  bool acked_within(MeterClock::duration span) const;
  // Whether the meter has evidence, now, that the relay stalled (any thread). No latch:
  // a stall that has ended answers false.
  bool stalled() const;
  // Whether the ingest connection is seen stuck connecting, now (any thread).
  bool stuck_connecting() const;
  // The forwarder's ingest connection last seen established (any thread).
  std::optional<ConnectionEnds> ingest_connection() const;
  // The meter's state now (any thread); Unknown while it cannot see the relay.
  MeterState state() const;

 private:
  void run();
  // Waits until `at` or the stop; false on the stop.
  bool sleep_until(MeterClock::time_point at);

  App& app_;
  const pid_t pid_;
  const MeterClock::time_point started_;
  const std::string local_rtmp_;
  const std::string remote_rtmp_;
  Signals signals_;
  TcpCounterReader reader_;
  ServerSideReader server_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<RelayMeter> meter_;  // under mutex_ once the thread runs
  std::thread thread_;                 // last: starts once the rest exists
};

}  // namespace quorvel
