#pragma once
// The relay meter's own thread, alive exactly as long as one forwarder: it reads the
// forwarder's TCP counters every second, emits "relay-meter" every two seconds (the
// first right at its start) and tells the supervisor once when the relay has stalled.
// A thread of its own, because the supervisor's thread waits in dashboard requests for
// up to 15 s; the supervisor still does everything about the forwarder itself.
#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/relay_meter.h"

namespace quorvel {

class App;

using TcpCounterReader =
    std::function<std::expected<std::vector<TcpConnectionCounters>, std::string>(pid_t)>;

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

  // Starts sampling `pid` now; `local_rtmp` names the local server's connection.
  MeterSampler(App& app, pid_t pid, std::string local_rtmp, Signals signals, TcpCounterReader reader = {});
  MeterSampler(App& app, pid_t pid, std::string local_rtmp, OnStall on_stall, TcpCounterReader reader = {})
      : MeterSampler(app, pid, std::move(local_rtmp), Signals{.on_stall = std::move(on_stall), .on_stuck_connecting = {}},
                     std::move(reader)) {}
  MeterSampler(const MeterSampler&) = delete;
  MeterSampler& operator=(const MeterSampler&) = delete;
  // Stops and joins: no event of this meter comes after it returns.
  ~MeterSampler();
  void stop();

  // Whether the ingest acknowledged new bytes within `span` (any thread).
  bool acked_within(MeterClock::duration span) const;
  // Whether the meter has evidence, now, that the relay stalled (any thread).
  bool stalled() const;
  // Whether the ingest connection is seen stuck connecting, now (any thread).
  bool stuck_connecting() const;
  // The meter's state now (any thread); Unknown while it cannot see the relay.
  MeterState state() const;

 private:
  void run(std::string local_rtmp);
  // Waits until `at` or the stop; false on the stop.
  bool sleep_until(MeterClock::time_point at);

  App& app_;
  const pid_t pid_;
  const MeterClock::time_point started_;
  Signals signals_;
  TcpCounterReader reader_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<RelayMeter> meter_;  // under mutex_ once the thread runs
  bool stalled_ = false;               // under mutex_
  std::thread thread_;                 // last: starts once the rest exists
};

}  // namespace quorvel
