#pragma once
// ffmpeg's own English lines that tell which link of the relay failed, read from the
// forwarder's error output. ffmpeg's wording is its own and may change between
// versions: a line that is not recognised is simply not explained, it is still logged.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class FfmpegFault {
  NoSuchStream,       // the local server has no publisher under the key: OBS does not send
  AlreadyPublishing,  // the ingest still holds another publisher under the key
  Refused,            // a connection was refused
  NotPermitted,       // "Operation not permitted": the server turned the stream down
  IoError,            // "Input/output error": a connection broke off
  TimedOut,           // a connection or a read timed out
};

// Which end of the relay the line is about.
enum class FfmpegSide { Local, Ingest, Unknown };

struct FfmpegLineFault {
  FfmpegFault fault;
  FfmpegSide side;
  bool operator==(const FfmpegLineFault&) const = default;
};

// The fault a line of ffmpeg's reports, nullopt for any other line. The side comes from
// the address in the line (the local URL's or the ingest's host and port; where both
// are the same server, the URL itself); a publisher's refusal is always the ingest's
// and a missing stream always the local server's.
std::optional<FfmpegLineFault> classify_ffmpeg_line(std::string_view line, std::string_view local_rtmp,
                                                    std::string_view ingest_url);

// The local URL's path, which names OBS's stream: "live/event" for
// "rtmp://127.0.0.1:1935/live/event" (no query, no leading slash).
std::string local_stream_path(std::string_view local_rtmp);

// The German log line that explains it; `stream_path` is local_stream_path().
std::string explain(const FfmpegLineFault& fault, std::string_view stream_path);

}  // namespace quorvel
