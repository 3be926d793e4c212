#pragma once
// Starting and stopping the GPU instance through the dashboard, and its boot
// progress for the page ("vastai-progress"). All three authenticate with the admin
// PIN as a cookie and never send the bridge token.
#include <chrono>
#include <cstdint>
#include <optional>
#include "platform/stop.h"
#include <string>
#include <string_view>

#include "core/app.h"
#include "dashboard/dashboard_api.h"
#include "platform/http.h"

namespace quorvel {

inline constexpr std::chrono::milliseconds kStartTimeout{60'000};
inline constexpr std::chrono::milliseconds kStopTimeout{30'000};

// The commands: POST /api/start (60 s client) and POST /api/stop (30 s client) with
// body "{}". Success is the dashboard's body text as a JSON string.
CommandResult start_vastai(App& app, StopToken stop);
CommandResult stop_vastai(App& app, StopToken stop);

// The same with another total time-out per request (tests use short ones).
CommandResult start_vastai(App& app, StopToken stop, std::chrono::milliseconds timeout);
CommandResult stop_vastai(App& app, StopToken stop, std::chrono::milliseconds timeout);

// The whole `Cookie` header value: "admin_pin=" and the PIN with tab, LF, CR, space,
// '"', ',', ';' and '\' written as %XX; everything else (also '%') copied unchanged.
std::string admin_cookie(std::string_view pin);

// The payload of "vastai-progress".
struct VastaiProgress {
  std::string vastai_state;
  std::optional<std::uint64_t> instance_id;
  std::optional<std::string> gpu;
  std::optional<std::string> detail;
  std::optional<double> disk_usage;
  std::optional<double> disk_space;
  std::optional<double> cpu_util;
  std::optional<double> gpu_util;
  std::optional<double> inet_down;
  std::optional<std::string> status_msg;
  std::optional<double> start_date;
};

VastaiProgress progress_from(const StatusResponse& status);
// All eleven keys in their fixed order, null for an absent value.
Json to_json(const VastaiProgress& progress);

// GET /api/status with the admin cookie through the caller's client and, when it
// decodes, one "vastai-progress" event. Silent on every failure; a blank PIN sends
// nothing. Always returns (bounded by the client's time-out, or `stop`).
void fetch_and_emit_vastai_progress(HttpClient& client, const Config& cfg, App& app,
                                    StopToken stop = {});

// The same request without the event: the payload when the answer decodes, else
// nullopt (also for a blank PIN, which sends nothing). For a caller that emits the
// event on a thread of its own choosing; never throws.
std::optional<VastaiProgress> fetch_vastai_progress(HttpClient& client, const Config& cfg, StopToken stop = {});

}  // namespace quorvel
