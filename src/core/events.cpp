/*
 * Turns bridge state changes and log messages into JSON payloads and hands them to the shell as
 * page events. Each emit function fills a record, `to_json` maps it to an object, and the shell
 * delivers it; nothing is stored here.
 */
#include "core/events.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/app.h"

namespace quorvel {

std::string_view to_string(BridgeState state) {
  switch (state) {
    case BridgeState::Stopped: return "stopped";
    case BridgeState::Polling: return "polling";
    case BridgeState::Streaming: return "streaming";
    case BridgeState::Error: return "error";
  }
  // Reached only by a value outside the enumerators; without a `default`, a compiler can warn
  // about a state left out above.
  return "error";
}

Json to_json(const StatusUpdate& update) {
  Json j = Json::object();
  j["state"] = to_string(update.state);
  j["message"] = update.message;
  j["remote_rtmp"] = update.remote_rtmp ? Json(*update.remote_rtmp) : Json(nullptr);
  return j;
}

Json to_json(const LogLine& line) {
  Json j = Json::object();
  j["time"] = line.time;
  j["level"] = line.level;
  j["msg"] = line.msg;
  return j;
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Fills the caller's buffer; `localtime` would share one between threads that log at once.
  localtime_r(&t, &local);
  return fmt::format("{:%H:%M:%S}", local);
}

void emit_status(App& app, BridgeState state, std::string_view message,
                 std::optional<std::string> remote_rtmp) {
  StatusUpdate update{state, std::string(message), std::move(remote_rtmp)};
  app.shell().emit("status-changed", to_json(update));
}

void emit_log(App& app, std::string_view level, std::string_view msg) {
  // The temporary string picks the rvalue overload below; passing `msg` itself would recurse.
  emit_log(app, level, std::string(msg));
}

void emit_log(App& app, std::string_view level, std::string&& msg) {
  LogLine line{format_local_time(std::chrono::system_clock::now()), std::string(level),
               std::move(msg)};
  app.shell().emit("log-line", to_json(line));
}

}  // namespace quorvel
