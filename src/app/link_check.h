#pragma once
// `check_links`: one look at every link from OBS to the pipeline, before the event or
// during it. Seven checks run side by side, each with its own bound; a check that needs
// an earlier one's answer (the ingest needs the dashboard's URL) waits for it only.
// Nothing here publishes, restarts or stops anything: while the bridge streams, the
// relay's own evidence (the last "relay-meter" event) answers for the ingest.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/recent_events.h"

namespace quorvel {

struct LinkCheckResult {
  std::string name;        // local_server, obs, ffmpeg, dashboard, admin_pin, ingest, pipeline
  std::optional<bool> ok;  // nullopt: not run, because an earlier check failed (message says which)
  std::string message;     // German, for the page
  std::int64_t ms = 0;     // how long the check itself took
  bool warn = false;       // ok, but the message warns (written as "warn": true)
};

struct LinkCheckBounds {
  std::chrono::milliseconds local_server{2000};
  std::chrono::milliseconds obs_read{3000};
  std::chrono::milliseconds ffmpeg{3000};
  std::chrono::milliseconds dashboard{4000};
  std::chrono::milliseconds ingest{3000};
  std::chrono::milliseconds pipeline{4000};
  // A meter reading older than this is no evidence of the stream now.
  std::chrono::milliseconds meter_fresh{6000};
};

// Above this key-frame interval every relay start waits too long for its first picture.
inline constexpr std::chrono::milliseconds kKeyFrameWarnAbove{4000};

struct LinkCheckSetup {
  Config cfg;
  std::expected<std::filesystem::path, std::string> executable_dir;
  RecentEvidence evidence;
  LinkCheckBounds bounds{};
};

// The checks in their fixed order.
std::vector<LinkCheckResult> run_link_checks(const LinkCheckSetup& setup, StopToken stop = {});

// The command's answer: a list of {name, ok, message, ms}, plus "warn": true on a line
// that passed with a warning.
Json to_json(const std::vector<LinkCheckResult>& results);

// The command: the current settings, the bridge's last status and meter events.
CommandResult check_links(App& app, StopToken stop);

// "live/event" of "rtmp://host:1935/live/event?x": the path without its first slash,
// query and fragment.
std::string stream_path_of(std::string_view url);

}  // namespace quorvel
