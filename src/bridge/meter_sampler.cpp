#include "bridge/meter_sampler.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"

namespace quorvel {
namespace {

// The forwarder's group, named by the identity taken now (the caller holds the
// forwarder unreaped). Should that fail, every reading says why.
TcpCounterReader group_reader(pid_t pid) {
  auto group = ProcessGroupTcp::of_leader(pid);
  return [group = std::move(group)](pid_t) -> std::expected<std::vector<TcpConnectionCounters>, std::string> {
    if (!group) return std::unexpected(group.error());
    return group->read();
  };
}

// Episodes: a lagging warning once, until the ingest has kept up for this many readings.
constexpr int kLagEpisodeEndsAfter = 5;

}  // namespace

MeterSampler::MeterSampler(App& app, pid_t pid, std::string local_rtmp, std::string remote_rtmp, Signals signals,
                           TcpCounterReader reader, ServerSideReader server)
    : app_(app),
      pid_(pid),
      started_(MeterClock::now()),
      local_rtmp_(std::move(local_rtmp)),
      remote_rtmp_(std::move(remote_rtmp)),
      signals_(std::move(signals)),
      reader_(reader ? std::move(reader) : group_reader(pid)),
      server_(server ? std::move(server) : ServerSideReader(read_tcp_connections_on_port)),
      thread_([this] { run(); }) {}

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
  return meter_ && meter_->stalled(MeterClock::now());
}

bool MeterSampler::stuck_connecting() const {
  std::lock_guard lock(mutex_);
  return meter_ && meter_->stuck_connecting(MeterClock::now());
}

std::optional<ConnectionEnds> MeterSampler::ingest_connection() const {
  std::lock_guard lock(mutex_);
  return meter_ ? meter_->ingest_connection() : std::nullopt;
}

MeterState MeterSampler::state() const {
  std::lock_guard lock(mutex_);
  return meter_ ? meter_->reading(MeterClock::now()).state : MeterState::Connecting;
}

bool MeterSampler::sleep_until(MeterClock::time_point at) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, at, [this] { return stopping_; });
}

void MeterSampler::run() {
  try {
    // Both URLs are split here, and no name is resolved: a stop never waits on DNS.
    const ThisMachine machine = ThisMachine::read();
    auto meter = std::make_unique<RelayMeter>(started_, PeerMatch::of_url(local_rtmp_, machine),
                                              remote_rtmp_.empty() ? PeerMatch() : PeerMatch::of_url(remote_rtmp_, machine));
    const int server_port = endpoint_of(local_rtmp_).port;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      meter_ = std::move(meter);
    }
    bool blind_logged = false;
    bool lag_logged = false;
    int kept_up = 0;
    for (long n = 0;; ++n) {
      // On a fixed grid from the start, so a slow read does not shift the next ones.
      if (n > 0 && !sleep_until(started_ + n * kMeterSampleEvery)) return;
      // The server's side first: a connection of the forwarder's seen there is then
      // seen in the forwarder's own reading too, and left out of OBS's figure.
      auto server = server_port > 0 && server_port < 65536
                        ? server_(static_cast<std::uint16_t>(server_port))
                        : std::expected<std::vector<TcpConnectionCounters>, std::string>(
                              std::unexpected(std::string("kein Port in der lokalen URL")));
      auto connections = reader_(pid_);
      const auto now = MeterClock::now();
      MeterReading reading;
      bool stall_now = false;
      bool stuck_now = false;
      std::string blind_reason;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        meter_->add(now, connections, server);
        reading = meter_->reading(now);
        stall_now = meter_->stalled(now);
        stuck_now = meter_->stuck_connecting(now);
        blind_reason = meter_->blind_reason();
      }
      if (n % kMeterSamplesPerEvent == 0) app_.shell().emit(kRelayMeterEvent, to_json(reading));
      if (reading.state == MeterState::Unknown) {
        if (!blind_logged) {
          emit_log(app_, "warn", fmt::format("Keine Messwerte seit {} s ({}) — Stream wird nicht überwacht",
                                             kMeterBlindAfter.count(), blind_reason));
          blind_logged = true;
        }
      } else {
        blind_logged = false;
      }
      if (reading.state == MeterState::Lagging) {
        kept_up = 0;
        if (!lag_logged) emit_log(app_, "warn", reading.message);
        lag_logged = true;
      } else if (lag_logged && reading.state != MeterState::Unknown && ++kept_up >= kLagEpisodeEndsAfter) {
        lag_logged = false;
      }
      // Again at every reading while it holds: the supervisor asks before it acts, so a
      // signal it could not take at once is not lost.
      if (stall_now && signals_.on_stall) signals_.on_stall();
      if (stuck_now && signals_.on_stuck_connecting) signals_.on_stuck_connecting();
    }
  } catch (const std::exception&) {
    // A meter that fails (out of memory) stops measuring; the relay goes on unwatched.
  }
}

}  // namespace quorvel
