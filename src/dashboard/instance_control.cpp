#include "dashboard/instance_control.h"

#include <fmt/format.h>

#include "core/events.h"

namespace quorvel {
namespace {

constexpr std::string_view kPinMissing =
    "Bitte zuerst Admin-PIN in den erweiterten Einstellungen setzen.";

// One UTF-8 sequence at `i`: its code point and length, or nothing when the bytes
// there are not well-formed (overlong, surrogate, beyond U+10FFFF, cut short).
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, size_t{1}};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The body as text for messages and results: ill-formed bytes become U+FFFD, so
// the page always gets valid JSON strings.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (auto cp = decode_utf8(s, i)) {
      out.append(s.substr(i, cp->second));
      i += cp->second;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct InstanceAction {
  std::string_view path;
  std::string_view name;  // "Start" / "Stop" in the error line
  std::string_view success_message;
  bool conflict_is_success;  // 409: an instance already exists
};

constexpr InstanceAction kStart{kStartPath, "Start",
                                "Vast.ai-Instance angefordert — Boot dauert 13–15 Min", true};
constexpr InstanceAction kStop{kStopPath, "Stop", "Vast.ai-Instance gestoppt", false};

CommandResult run_instance_action(App& app, std::stop_token stop, const InstanceAction& action,
                                  std::chrono::milliseconds timeout) {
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
  if (!response) return std::unexpected(fmt::format("Verbindung fehlgeschlagen: {}", response.error()));

  // An unreadable body is an empty text, not a failure of its own.
  const std::string text = response->body ? utf8_lossy(*response->body) : std::string();
  const long status = response->status;
  if (status == 409 && action.conflict_is_success) {
    emit_log(app, "ok", std::string_view("Bestehende Vast.ai-Instance gefunden — verbinde"));
    return Json(text);
  }
  if (status >= 200 && status <= 299) {
    emit_log(app, "ok", action.success_message);
    return Json(text);
  }
  emit_log(app, "error",
           fmt::format("{} fehlgeschlagen ({}): {}", action.name, status_text(status), text));
  return std::unexpected(fmt::format("HTTP {}: {}", status_text(status), text));
}

}  // namespace

CommandResult start_vastai(App& app, std::stop_token stop) {
  return start_vastai(app, std::move(stop), kStartTimeout);
}
CommandResult stop_vastai(App& app, std::stop_token stop) {
  return stop_vastai(app, std::move(stop), kStopTimeout);
}
CommandResult start_vastai(App& app, std::stop_token stop, std::chrono::milliseconds timeout) {
  return run_instance_action(app, std::move(stop), kStart, timeout);
}
CommandResult stop_vastai(App& app, std::stop_token stop, std::chrono::milliseconds timeout) {
  return run_instance_action(app, std::move(stop), kStop, timeout);
}

std::string admin_cookie(std::string_view pin) {
  std::string out = "admin_pin=";
  out.reserve(out.size() + pin.size());
  for (char c : pin) {
    switch (c) {
      case '\t': case '\n': case '\r': case ' ': case '"': case ',': case ';': case '\\':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto cp = decode_utf8(text, i);
    if (!cp || !is_unicode_space(cp->first)) return false;
    i += cp->second;
  }
  return true;
}

VastaiProgress progress_from(const StatusResponse& status) {
  VastaiProgress p;
  p.vastai_state = status.state;
  p.instance_id = status.instance_id;
  p.gpu = status.gpu;
  p.detail = status.detail;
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
    j[key] = value ? Json(*value) : Json(nullptr);
  };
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

void fetch_and_emit_vastai_progress(HttpClient& client, const Config& cfg, App& app,
                                    std::stop_token stop) {
  // The supervisor relies on this returning quietly, whatever happens.
  try {
    if (is_blank(cfg.admin_pin)) return;
    HttpRequest request;
    request.url = join_url(cfg.dashboard_url, kStatusPath);
    request.headers.push_back({"Cookie", admin_cookie(cfg.admin_pin), true});
    auto response = client.send(request, stop);
    if (!response || response->status < 200 || response->status > 299 || !response->body) return;
    auto status = decode_status_response(*response->body);
    if (!status) return;
    app.shell().emit("vastai-progress", to_json(progress_from(*status)));
  } catch (...) {
  }
}

}  // namespace quorvel
