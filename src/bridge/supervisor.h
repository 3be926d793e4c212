#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include "platform/stop.h"
#include <string>

#include "bridge/meter_sampler.h"
#include "core/app.h"
#include "platform/http.h"

namespace quorvel {

// One client per run; it also serves the progress fetches.
inline constexpr std::chrono::milliseconds kBridgeHttpTimeout{15'000};
// One cycle: the poll, then this many ticks of `App::tick()`, with a progress fetch
// right after the poll and after every fifth tick but the last.
inline constexpr int kTicksPerCycle = 30;
inline constexpr int kProgressEveryTicks = 5;
// A poll that got no answer (or a 5xx) while the relay meter shows the ingest taking
// the stream keeps the forwarder and is repeated after this many ticks; this many such
// polls in a row end it as any failed poll does.
inline constexpr int kUnansweredPollRetryTicks = 2;
inline constexpr int kUnansweredPollsToStop = 3;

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

// The relay meter of a run. Off only for the benchmark of what the meter costs: no
// "relay-meter" events, no stall restart, and every failed poll stops the forwarder.
struct RelayMeterOptions {
  bool enabled = true;
  TcpCounterReader reader{};  // empty: the operating system's counters (tests feed their own)
};
void run_bridge_loop(App& app, Config cfg, StopSource own, StopToken quit,
                     const HttpClientFactory& make_client, const RelayMeterOptions& meter);

// An ingest URL the forwarder may write to: it begins with "rtmp://" or "rtmps://".
bool is_ingest_url(std::string_view url);

// "1" for an exit code, "–, Signal 9" when a signal ended the process.
std::string render_exit(const ExitStatus& status);

}  // namespace quorvel
