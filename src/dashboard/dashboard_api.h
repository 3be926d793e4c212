#pragma once
// The dashboard's request conventions and answer records: `InstanceInfo` (the
// readiness poll), `StatusResponse` and `StatusResponseProgress` (boot progress).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include "platform/stop.h"
#include <string>
#include <string_view>
#include <variant>

#include "core/config.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quorvel {

struct InstanceInfo {
  std::string state;                    // acted on only when exactly "ready"
  std::optional<std::string> rtmp_url;  // the ingest URL to forward to
  bool operator==(const InstanceInfo&) const = default;
};

struct StatusResponseProgress {
  std::optional<std::string> actual_status;
  std::optional<std::string> status_msg;
  std::optional<double> disk_usage;
  std::optional<double> disk_space;
  std::optional<double> cpu_util;
  std::optional<double> gpu_util;
  std::optional<double> inet_down;
  std::optional<double> start_date;
  bool operator==(const StatusResponseProgress&) const = default;
};

struct StatusResponse {
  std::string state;
  std::optional<std::uint64_t> instance_id;
  std::optional<std::string> gpu;
  std::optional<std::string> detail;
  std::optional<StatusResponseProgress> progress;
  bool operator==(const StatusResponse&) const = default;
};

// Strict decoders of a whole body: one JSON object; unknown keys ignored; a missing
// key or null gives an absent optional field; a repeated key, a missing required key
// or a value of the wrong type fails the whole record (`instance_id` must be a
// non-negative integer; integers are accepted where a double is expected).
std::expected<InstanceInfo, std::string> decode_instance_info(std::string_view body);
std::expected<StatusResponse, std::string> decode_status_response(std::string_view body);

// What the readiness poll can end in; the bridge supervisor decides what each means.
struct PollNoResponse {
  std::string error;  // the HTTP client's text
};
struct PollStatus {
  long status;  // any status outside 200..299
};
struct PollBadBody {};  // 2xx, but the body could not be read or is no InstanceInfo
using PollOutcome = std::variant<PollNoResponse, PollStatus, PollBadBody, InstanceInfo>;

inline constexpr std::string_view kInstanceInfoPath = "/api/instance-info";
inline constexpr std::string_view kStatusPath = "/api/status";
inline constexpr std::string_view kStartPath = "/api/start";
inline constexpr std::string_view kStopPath = "/api/stop";
inline constexpr std::string_view kBridgeTokenHeader = "X-Bridge-Token";

class App;

// A dashboard client's options: the total time-out, and the warning (once per client)
// that a redirect led to another address where the token or PIN was not sent, which
// the dashboard then answers with 401 and the like.
HttpClientOptions dashboard_client_options(App& app, std::chrono::milliseconds timeout);

// GET {dashboard_url}/api/instance-info with `X-Bridge-Token` = the bridge token as
// stored (also when empty). A token that cannot be a header value is never sent: the
// outcome is then PollNoResponse. `stop` cancels an exchange in flight at once.
PollOutcome poll_instance_info(HttpClient& client, const Config& cfg, StopToken stop = {});

}  // namespace quorvel
