#pragma once
// A short look at what OBS publishes to the local server: ffmpeg plays the stream for a
// few seconds and hands the FLV bytes of the RTMP session through unchanged ("-f data"
// on both sides, so no demuxer waits to analyse the streams and no packet is held back
// for a key frame); they are read here tag by tag. A player does not disturb the
// server's publisher nor a relay that plays the same key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop.h"

namespace quorvel {

// What the FLV tags of one read say.
struct FlvSummary {
  bool header = false;           // the FLV file header arrived
  bool video_announced = false;  // the stream's metadata names a video track
  bool audio_announced = false;
  std::size_t video_frames = 0;  // coded video frames (codec headers not counted)
  std::size_t audio_frames = 0;
  std::vector<std::uint32_t> key_frames;  // their timestamps, ms
  std::optional<std::uint32_t> first_ms;  // timestamps of the first and last media tag
  std::optional<std::uint32_t> last_ms;
  std::uint64_t media_bytes = 0;  // audio and video tag bodies

  // The last gap between two key frames, ms; nullopt with fewer than two.
  std::optional<std::uint32_t> key_frame_interval_ms() const;
  // The media's rate over its timestamps, bit/s; nullopt over less than half a second.
  std::optional<std::uint64_t> rate_bps() const;
};

// An FLV byte stream taken in pieces of any size.
class FlvReader {
 public:
  void feed(std::string_view bytes);
  const FlvSummary& summary() const { return summary_; }
  // The bytes are not FLV (then nothing more is read).
  bool broken() const { return broken_; }

 private:
  void tag(std::uint8_t type, std::uint32_t ms, std::string_view body);
  std::string pending_;
  bool header_done_ = false;
  bool broken_ = false;
  FlvSummary summary_;
};

struct StreamProbe {
  FlvSummary summary;
  std::chrono::milliseconds read_for{};  // from ffmpeg's start to the end of the read
  std::string ffmpeg_error;              // ffmpeg's last error line, if it printed one
};

// Plays `url` with `program` for at most `limit`, ending early once audio and two video
// key frames have arrived. The error: ffmpeg could not be started (the system's text).
std::expected<StreamProbe, std::string> probe_stream(const std::string& program, const std::string& url,
                                                     std::chrono::milliseconds limit, StopToken stop = {});

// The ffmpeg arguments of that read.
std::vector<std::string> probe_stream_arguments(const std::string& url, std::chrono::milliseconds limit);

}  // namespace quorvel
