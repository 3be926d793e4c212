#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/dead_connection_clearer.h"
#include "bridge/meter_sampler.h"
#include "core/app.h"
#include "platform/http.h"
#include "platform/stop.h"

namespace quorvel {

// One client per run; it also serves the progress fetches.
inline constexpr std::chrono::milliseconds kBridgeHttpTimeout{15'000};
// One cycle: the poll, then this many ticks of `App::tick()`, with a progress fetch
// right after the poll and after every fifth tick but the last.
inline constexpr int kTicksPerCycle = 30;
inline constexpr int kProgressEveryTicks = 5;
// While the dashboard gives no usable answer (none at all, 5xx, 429, a 2xx that is no
// instance record) after a poll that kept a flowing relay, it is asked again this many
// ticks after each answer, not after a whole cycle: a restart of the dashboard (10–60 s)
// is noticed within five seconds of its return. A hung poll still takes up to the
// client's time-out, so a frozen dashboard is asked about every 20 s.
inline constexpr int kOutagePollTicks = 5;
// An ingest that refuses the forwarder with "Already publishing" while the dashboard says
// ready still holds a dead publisher: the next forwarder starts this many ticks after
// the refusal, without the growing pause, until the ingest takes the stream.
inline constexpr int kBusyRetryTicks = 1;

// Commands: "Bitte zuerst lokale RTMP-URL einstellen." / "Bridge läuft bereits." /
// "Bridge läuft nicht.".
CommandResult start_bridge(App& app);
CommandResult stop_bridge(App& app);

// At quit: signals a running supervisor without the "Stop angefordert" log line.
void request_bridge_stop_for_quit(App& app);

// The supervisor task. `own` is the run's stop signal (its handle is in
// AppState.bridge_stop); `quit` is the task run time's, signalled at application quit.
void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit);

// The same with the client made by `make_client` (tests of a failed creation).
using HttpClientFactory =
    std::function<std::expected<std::unique_ptr<HttpClient>, std::string>(std::chrono::milliseconds)>;
void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit,
                     const HttpClientFactory& make_client);

// What the supervisor asks about OBS's publisher on the local server: the run keeps
// one for its whole length. `on_appeared` runs on the probe's thread and only signals.
class PublisherProbe {
 public:
  virtual ~PublisherProbe() = default;
  // true / false when the local server's connections tell; nullopt when unknown.
  virtual std::optional<bool> publisher_present() const = 0;
};
using PublisherProbeFactory =
    std::function<std::unique_ptr<PublisherProbe>(const std::string& local_rtmp, std::function<void()> on_appeared)>;

// The relay meter of a run. Off only for the benchmark of what the meter costs: no
// "relay-meter" events, no stall restart, and every failed poll stops the forwarder.
struct RelayMeterOptions {
  bool enabled = true;
  TcpCounterReader reader{};  // empty: the operating system's counters (tests feed their own)
  PublisherProbeFactory publisher{};  // empty: PublisherWatch on the local server
  Knock knock{};  // empty: knock_from, from a stalled relay's old end to the ingest
};

// "relay-cause": which link of the relay fails, emitted whenever that changes.
inline constexpr std::string_view kRelayCauseEvent = "relay-cause";
void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit,
                     const HttpClientFactory& make_client, const RelayMeterOptions& meter);

// An ingest URL the forwarder may write to: it begins with "rtmp://" or "rtmps://".
bool is_ingest_url(std::string_view url);

// "1" for an exit code, "–, Signal 9" when a signal ended the process.
std::string render_exit(const ExitStatus& status);

}  // namespace quorvel
