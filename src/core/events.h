#pragma once
// The event channel to the page: "status-changed" and "log-line".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel {

class App;

enum class BridgeState { Stopped, Polling, Streaming, Error };

std::string_view to_string(BridgeState state);

struct StatusUpdate {
  BridgeState state;
  std::string message;
  std::optional<std::string> remote_rtmp;
};

struct LogLine {
  std::string time;
  std::string level;
  std::string msg;
};

Json to_json(const StatusUpdate& update);
Json to_json(const LogLine& line);

// "%H:%M:%S" of the given instant in the system's local time zone.
std::string format_local_time(std::chrono::system_clock::time_point when);

void emit_status(App& app, BridgeState state, std::string_view message,
                 std::optional<std::string> remote_rtmp);
void emit_log(App& app, std::string_view level, std::string_view msg);
void emit_log(App& app, std::string_view level, std::string&& msg);

}  // namespace quorvel
