/*
 * Turns one line of ffmpeg's log into a fault and the side it concerns, and such a fault into a
 * German sentence. classify_ffmpeg_line picks the fault from fixed phrases, and for the general
 * network errors it asks side_of whether the line means the local server or the ingest. side_of
 * compares the line with both URLs through host_port and names_whole. explain words the result,
 * taking a stream path such as local_stream_path cuts from the local URL. The functions share no
 * state, so a result depends on the arguments alone.
 */
#include "bridge/ffmpeg_lines.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "bridge/relay_meter.h"

namespace quorvel {
namespace {

bool contains_nocase(std::string_view text, std::string_view word) {
  const auto it = std::ranges::search(text, word, [](char a, char b) {
    // tolower is undefined for negative values, which bytes of UTF-8 text become where char is
    // signed, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  // A hit is a non-empty range, so an empty word counts as not contained.
  return !it.empty();
}

// "host:port" as ffmpeg writes an address (tcp://127.0.0.1:1935?…, rtmp://host:port/…);
// IPv6 hosts in brackets.
std::string host_port(std::string_view url) {
  const UrlEndpoint e = endpoint_of(url);
  // Without a host the result is empty, which names_whole never finds in a line.
  if (e.host.empty()) return {};
  return e.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", e.host, e.port)
                                               : fmt::format("{}:{}", e.host, e.port);
}

// The URL without a query, as ffmpeg names it in "…/live/key: Input/output error".
std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// Whether `line` holds `what` as a whole: "127.0.0.1:1935" is not in "127.0.0.1:19350".
bool names_whole(std::string_view line, std::string_view what) {
  // Must come first: find would report an empty text at position 0, and back() below needs at
  // least one character.
  if (what.empty()) return false;
  const auto part_of_it = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.'; };
  for (size_t at = line.find(what); at != std::string_view::npos; at = line.find(what, at + 1)) {
    const size_t end = at + what.size();
    const bool starts = at == 0 || !part_of_it(line[at - 1]);
    const bool ends = end == line.size() || !(part_of_it(line[end]) && part_of_it(what.back()));
    if (starts && ends) return true;
  }
  return false;
}

FfmpegSide side_of(std::string_view line, std::string_view local_rtmp, std::string_view ingest_url) {
  const std::string local = host_port(local_rtmp);
  const std::string ingest = host_port(ingest_url);
  const auto names = [line](std::string_view what) { return names_whole(line, what); };
  if (local != ingest) {
    const bool l = names(local);
    const bool i = names(ingest);
    // Decides only if exactly one side is named; both or neither leaves it to the next step.
    if (l != i) return l ? FfmpegSide::Local : FfmpegSide::Ingest;
  }
  // One server for both (or an address in the line that names neither): the URL decides.
  const bool l = names(without_query(local_rtmp));
  const bool i = names(without_query(ingest_url));
  if (l != i) return l ? FfmpegSide::Local : FfmpegSide::Ingest;
  // ffmpeg 7 (Debian 13) names the forwarder's files by number instead of by URL
  // ("[in#0/flv @ 0x…] Error during demuxing: Input/output error"): its one input is the
  // local server, its one output the ingest.
  if (line.starts_with("[in#")) return FfmpegSide::Local;
  if (line.starts_with("[out#")) return FfmpegSide::Ingest;
  return FfmpegSide::Unknown;
}

}  // namespace

std::optional<FfmpegLineFault> classify_ffmpeg_line(std::string_view line, std::string_view local_rtmp,
                                                    std::string_view ingest_url) {
  // The server's own words first: they name the fault exactly and need no address.
  if (contains_nocase(line, "No such stream")) return FfmpegLineFault{FfmpegFault::NoSuchStream, FfmpegSide::Local};
  if (contains_nocase(line, "Already publishing")) {
    return FfmpegLineFault{FfmpegFault::AlreadyPublishing, FfmpegSide::Ingest};
  }
  static constexpr std::array<std::pair<std::string_view, FfmpegFault>, 6> kErrors{{
      {"Connection refused", FfmpegFault::Refused},
      {"Operation not permitted", FfmpegFault::NotPermitted},
      {"Input/output error", FfmpegFault::IoError},
      {"Connection timed out", FfmpegFault::TimedOut},
      {"Operation timed out", FfmpegFault::TimedOut},
      {"timed out", FfmpegFault::TimedOut},
  }};
  // The first match wins, so the table's order matters: a line with both "Connection refused" and
  // "Input/output error" is Refused.
  for (const auto& [text, fault] : kErrors) {
    if (contains_nocase(line, text)) return FfmpegLineFault{fault, side_of(line, local_rtmp, ingest_url)};
  }
  // No known phrase: the line reports no fault this code can name.
  return std::nullopt;
}

std::string local_stream_path(std::string_view local_rtmp) {
  const size_t scheme = local_rtmp.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = local_rtmp.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash + 1);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// An Unknown side makes both flags false and gets the wording that names no server. NoSuchStream
// and AlreadyPublishing don't look at the side, since classify_ffmpeg_line gives each a fixed one.
std::string explain(const FfmpegLineFault& f, std::string_view stream_path) {
  const bool local = f.side == FfmpegSide::Local;
  const bool ingest = f.side == FfmpegSide::Ingest;
  switch (f.fault) {
    case FfmpegFault::NoSuchStream:
      return fmt::format("ffmpeg meldet: OBS sendet nicht an {} (der lokale Server kennt diesen Stream nicht)",
                         stream_path);
    case FfmpegFault::AlreadyPublishing:
      return "ffmpeg meldet: Ingest lehnt ab — unter diesem Schlüssel sendet noch eine andere (alte) Verbindung";
    case FfmpegFault::Refused:
      return local    ? "ffmpeg meldet: lokaler RTMP-Server nicht erreichbar (Verbindung abgelehnt)"
             : ingest ? "ffmpeg meldet: Ingest nicht erreichbar (Verbindung abgelehnt)"
                      : "ffmpeg meldet: Verbindung abgelehnt";
    case FfmpegFault::NotPermitted:
      return local ? fmt::format("ffmpeg meldet: lokaler Server gibt keinen Stream heraus — sendet OBS an {}?",
                                 stream_path)
             : ingest ? "ffmpeg meldet: Ingest lehnt den Stream ab"
                      : "ffmpeg meldet: Server lehnt ab (nicht erlaubt)";
    case FfmpegFault::IoError:
      return local    ? "ffmpeg meldet: Verbindung zum lokalen RTMP-Server abgebrochen"
             : ingest ? "ffmpeg meldet: Verbindung zum Ingest abgebrochen"
                      : "ffmpeg meldet: Ein-/Ausgabefehler einer Verbindung";
    case FfmpegFault::TimedOut:
      return local    ? "ffmpeg meldet: Zeitüberschreitung beim lokalen RTMP-Server"
             : ingest ? "ffmpeg meldet: Zeitüberschreitung beim Ingest"
                      : "ffmpeg meldet: Zeitüberschreitung einer Verbindung";
  }
  // Reached only by a value outside the cases above; a new fault needs its own case or its message
  // is empty.
  return {};
}

}  // namespace quorvel
