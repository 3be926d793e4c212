#include "bridge/meter_sampler.h"

#include <exception>
#include <utility>

#include "core/app.h"

namespace quorvel {

MeterSampler::MeterSampler(App& app, pid_t pid, std::string local_rtmp, Signals signals, TcpCounterReader reader)
    : app_(app),
      pid_(pid),
      started_(MeterClock::now()),
      signals_(std::move(signals)),
      reader_(reader ? std::move(reader) : TcpCounterReader(read_tcp_counters)),
      thread_([this, url = std::move(local_rtmp)]() mutable { run(std::move(url)); }) {}

MeterSampler::~MeterSampler() { stop(); }

void MeterSampler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool MeterSampler::acked_within(MeterClock::duration span) const {
  std::lock_guard lock(mutex_);
  return meter_ && meter_->acked_within(MeterClock::now(), span);
}

bool MeterSampler::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

bool MeterSampler::stuck_connecting() const { return false; }

MeterState MeterSampler::state() const {
  std::lock_guard lock(mutex_);
  return meter_ ? meter_->reading(MeterClock::now()).state : MeterState::Connecting;
}

bool MeterSampler::sleep_until(MeterClock::time_point at) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, at, [this] { return stopping_; });
}

void MeterSampler::run(std::string local_rtmp) {
  try {
    // The local server's name is resolved here, off the supervisor's thread.
    auto meter = std::make_unique<RelayMeter>(started_, LocalServer::of_url(local_rtmp));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      meter_ = std::move(meter);
    }
    for (long n = 0;; ++n) {
      // On a fixed grid from the start, so a slow read does not shift the next ones.
      if (n > 0 && !sleep_until(started_ + n * kMeterSampleEvery)) return;
      // A process that cannot be read (it is ending) counts as a reading without
      // connections: nothing new arrives.
      auto connections = reader_(pid_);
      const auto now = MeterClock::now();
      MeterReading reading;
      bool stall_now = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        meter_->add(now, connections ? *connections : std::vector<TcpConnectionCounters>{});
        reading = meter_->reading(now);
        stall_now = !stalled_ && meter_->stalled(now);
        stalled_ = stalled_ || stall_now;
      }
      if (n % kMeterSamplesPerEvent == 0) app_.shell().emit(kRelayMeterEvent, to_json(reading));
      if (stall_now && signals_.on_stall) signals_.on_stall();
    }
  } catch (const std::exception&) {
    // A meter that fails (out of memory) stops measuring; the relay goes on unwatched.
  }
}

}  // namespace quorvel
