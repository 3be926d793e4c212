/*
 * Sends start, stop and status requests to the dashboard with the admin PIN and turns the answers
 * into log lines, command results and a progress payload. Start and stop differ only in a constant
 * record; all their public overloads end in one shared routine, which creates a client per call,
 * posts, and sorts the answer by status code. Progress uses the caller's client instead and passes
 * through strict decoding, flattening and JSON before it is emitted. The commands return their
 * failures as text, while the progress path drops them silently.
 */
#include "dashboard/instance_control.h"

#include <fmt/format.h>

#include "core/events.h"
#include "platform/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kPinMissing =
    "Bitte zuerst Admin-PIN in den erweiterten Einstellungen setzen.";

// What sets one command apart from the other in the shared routine. The views own nothing, so they
// must point to storage that outlives the call, as the literals and constants below do.
struct InstanceAction {
  std::string_view path;
  std::string_view name;  // "Start" / "Stop" in the error line
  std::string_view success_message;
  bool conflict_is_success;  // 409: an instance already exists
  // Logged (warn) after a success while a bridge runs; empty for none.
  std::string_view while_bridge_runs;
};

constexpr InstanceAction kStart{kStartPath, "Start",
                                "Vast.ai-Instance angefordert — Boot dauert 13–15 Min", true, {}};
// A running bridge keeps asking the dashboard for a ready instance; what the dashboard
// makes of that question is its own affair, so the stop must not look final.
constexpr InstanceAction kStop{kStopPath, "Stop", "Vast.ai-Instance gestoppt", false,
                               "Bridge ist noch verbunden und fragt weiter nach einer Vast.ai-Instance — "
                               "„Bridge stoppen“, wenn keine mehr laufen soll"};

// A filled stop-handle slot counts as a running bridge. The lock is released before the answer is
// used, so the answer can be out of date; only a log line depends on it.
bool bridge_runs(App& app) {
  return app.state().bridge_stop.with([](const std::optional<StopHandle>& slot) { return slot.has_value(); });
}

CommandResult run_instance_action(App& app, StopToken stop, const InstanceAction& action,
                                  std::chrono::milliseconds timeout) {
  // One snapshot supplies both the PIN and the URL, so a settings change during the request cannot
  // mix old and new values.
  const Config cfg = app.state().config.copy();
  if (is_blank(cfg.admin_pin)) return std::unexpected(std::string(kPinMissing));

  auto client = HttpClient::create(dashboard_client_options(app, timeout));
  if (!client) return std::unexpected(fmt::format("HTTP-Client: {}", client.error()));

  HttpRequest request;
  request.method = "POST";
  request.url = join_url(cfg.dashboard_url, action.path);
  request.headers.push_back({"Cookie", admin_cookie(cfg.admin_pin), true});
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = "{}";
  auto response = (*client)->send(request, stop);
  // Without any HTTP answer the text goes only to the command's caller; a refusing status further
  // down is logged here as well.
  if (!response) return std::unexpected(fmt::format("Verbindung fehlgeschlagen: {}", response.error()));

  // An unreadable body is an empty text, not a failure of its own.
  // Ill-formed bytes become U+FFFD, so the page always gets valid JSON strings.
  const std::string text = response->body ? lossy_utf8(*response->body) : std::string();
  const long status = response->status;
  // 409 lies outside 200..299, so without this branch a start that finds an existing instance
  // would end as an error, as a 409 to a stop does.
  if (status == 409 && action.conflict_is_success) {
    emit_log(app, "ok", std::string_view("Bestehende Vast.ai-Instance gefunden — verbinde"));
    return Json(text);
  }
  if (status >= 200 && status <= 299) {
    emit_log(app, "ok", action.success_message);
    // The empty text of a start short-circuits this test, so the bridge slot is locked only after
    // a successful stop.
    if (!action.while_bridge_runs.empty() && bridge_runs(app)) emit_log(app, "warn", action.while_bridge_runs);
    return Json(text);
  }
  emit_log(app, "error",
           fmt::format("{} fehlgeschlagen ({}): {}", action.name, status_text(status), text));
  return std::unexpected(fmt::format("HTTP {}: {}", status_text(status), text));
}

}  // namespace

CommandResult start_vastai(App& app, StopToken stop) {
  return start_vastai(app, std::move(stop), kStartTimeout);
}
CommandResult stop_vastai(App& app, StopToken stop) {
  return stop_vastai(app, std::move(stop), kStopTimeout);
}
CommandResult start_vastai(App& app, StopToken stop, std::chrono::milliseconds timeout) {
  return run_instance_action(app, std::move(stop), kStart, timeout);
}
CommandResult stop_vastai(App& app, StopToken stop, std::chrono::milliseconds timeout) {
  return run_instance_action(app, std::move(stop), kStop, timeout);
}

std::string admin_cookie(std::string_view pin) {
  std::string out = "admin_pin=";
  // Exact only when nothing is escaped: each escaped character takes three bytes instead of one.
  out.reserve(out.size() + pin.size());
  for (char c : pin) {
    switch (c) {
      // These characters could end or break the cookie value. The PIN "a;b 1" becomes "a%3Bb%201".
      case '\t': case '\n': case '\r': case ' ': case '"': case ',': case ';': case '\\':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
}

VastaiProgress progress_from(const StatusResponse& status) {
  VastaiProgress p;
  p.vastai_state = status.state;
  p.instance_id = status.instance_id;
  p.gpu = status.gpu;
  p.detail = status.detail;
  // Without a progress record its seven fields stay absent and reach the page as null.
  if (const auto& pr = status.progress) {
    p.disk_usage = pr->disk_usage;
    p.disk_space = pr->disk_space;
    p.cpu_util = pr->cpu_util;
    p.gpu_util = pr->gpu_util;
    p.inet_down = pr->inet_down;
    p.status_msg = pr->status_msg;
    p.start_date = pr->start_date;
  }
  return p;
}

Json to_json(const VastaiProgress& p) {
  Json j = Json::object();
  auto put = [&](const char* key, const auto& value) {
    // Both arms are spelled as Json because a conditional needs one common type, whatever the
    // optional holds.
    j[key] = value ? Json(*value) : Json(nullptr);
  };
  // A plain string, so it bypasses `put`, which tests its argument for presence.
  j["vastai_state"] = p.vastai_state;
  put("instance_id", p.instance_id);
  put("gpu", p.gpu);
  put("detail", p.detail);
  put("disk_usage", p.disk_usage);
  put("disk_space", p.disk_space);
  put("cpu_util", p.cpu_util);
  put("gpu_util", p.gpu_util);
  put("inet_down", p.inet_down);
  put("status_msg", p.status_msg);
  put("start_date", p.start_date);
  return j;
}

std::optional<VastaiProgress> fetch_vastai_progress(HttpClient& client, const Config& cfg, StopToken stop) {
  // The supervisor relies on this returning quietly, whatever happens.
  try {
    if (is_blank(cfg.admin_pin)) return std::nullopt;
    HttpRequest request;
    request.url = join_url(cfg.dashboard_url, kStatusPath);
    request.headers.push_back({"Cookie", admin_cookie(cfg.admin_pin), true});
    auto response = client.send(request, stop);
    // Unlike in the commands, an unreadable body counts as a failure here, since there is nothing
    // to decode.
    if (!response || response->status < 200 || response->status > 299 || !response->body) return std::nullopt;
    auto status = decode_status_response(*response->body);
    // One bad field discards the whole answer: an instance_id of -1 yields no payload rather than
    // a partial one.
    if (!status) return std::nullopt;
    return progress_from(*status);
  } catch (...) {
    return std::nullopt;
  }
}

void fetch_and_emit_vastai_progress(HttpClient& client, const Config& cfg, App& app,
                                    StopToken stop) {
  if (auto progress = fetch_vastai_progress(client, cfg, stop)) {
    // `emit` is noexcept, so this guards the building of the payload: running out of memory there
    // costs one event and does not throw into the caller.
    try {
      app.shell().emit("vastai-progress", to_json(*progress));
    } catch (...) {
    }
  }
}

}  // namespace quorvel
