/*
 * Turns a fault already parsed from an ffmpeg line into the link to blame and its German text. The
 * small functions hold the fixed wordings, and cause_of picks among them by side and fault, so a
 * wording shared by several faults exists once.
 */
#include "bridge/relay_cause.h"

#include <fmt/format.h>

namespace quorvel {

Cause dashboard_silent() { return {"dashboard", "Dashboard nicht erreichbar"}; }
Cause dashboard_silent_while_flowing() { return {"dashboard", "Dashboard nicht erreichbar — Stream läuft weiter"}; }
Cause instance_not_ready() { return {"instance", "Wartet auf Vast.ai"}; }
Cause ingest_takes_nothing() { return {"ingest", "Ingest nimmt nichts an"}; }
Cause ingest_unreachable() { return {"ingest", "Ingest nicht erreichbar"}; }
Cause ingest_busy() { return {"ingest", "Ingest lehnt ab — noch belegt"}; }
Cause obs_silent(const std::string& path) { return {"obs", fmt::format("OBS sendet nicht an {}", path)}; }

// What a line of ffmpeg's says about the links; nullopt when it names no side.
std::optional<Cause> cause_of(const FfmpegLineFault& f, const std::string& path) {
  // Tested before the side, so this fault blames the ingest even when the line names no side.
  if (f.fault == FfmpegFault::AlreadyPublishing) return ingest_busy();
  if (f.side == FfmpegSide::Local) {
    if (f.fault == FfmpegFault::Refused) return Cause{"obs", "Lokaler RTMP-Server nicht erreichbar"};
    return obs_silent(path);
  }
  if (f.side == FfmpegSide::Ingest) {
    switch (f.fault) {
      case FfmpegFault::Refused:
      case FfmpegFault::TimedOut:
        return ingest_unreachable();
      case FfmpegFault::NotPermitted:
        return Cause{"ingest", "Ingest lehnt den Stream ab"};
      // Any other fault on the ingest side still blames the ingest, with the least specific
      // wording.
      default:
        return ingest_takes_nothing();
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
