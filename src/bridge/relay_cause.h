#pragma once
// Which link of the relay fails, as the status card, the log and the interruption
// record name it ("relay-cause"): OBS, the ingest, the dashboard or the instance.
#include <optional>
#include <string>

#include "bridge/ffmpeg_lines.h"

namespace quorvel {

// The diagnosis the page shows as the status card's label; "none" while all is well.
struct Cause {
  std::string link = "none";
  std::string message;
  bool operator==(const Cause&) const = default;
};

Cause dashboard_silent();
Cause dashboard_silent_while_flowing();
Cause instance_not_ready();
Cause ingest_takes_nothing();
Cause ingest_unreachable();
Cause ingest_busy();
// `path` is the local URL's stream path ("live/event").
Cause obs_silent(const std::string& path);

// What a line of ffmpeg's says about the links; nullopt when it names no side.
std::optional<Cause> cause_of(const FfmpegLineFault& f, const std::string& path);

}  // namespace quorvel
