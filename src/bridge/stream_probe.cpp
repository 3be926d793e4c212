/*
 * Runs the given program with ffmpeg arguments that copy a stream's bytes unparsed to its standard
 * output, and reads them as FLV to learn what the stream carries. The probe loop polls both output
 * pipes and feeds each chunk of stream bytes to an FlvReader, which cuts out complete tags and
 * adds them to a summary. The loop asks that summary before each read whether it has seen enough.
 * After the loop the process is ended, its remaining error output is drained, and the last error
 * line is returned with the summary.
 */
#include "bridge/stream_probe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/process.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFlvHeader = 9;
constexpr std::size_t kTagHeader = 11;
constexpr std::size_t kPreviousTagSize = 4;
// A tag larger than this is no tag of a live stream: the bytes are not FLV.
constexpr std::uint32_t kMaxTag = 16u << 20;
constexpr std::size_t kMaxErrorText = 300;

// Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
// otherwise set the high bits of the result.
std::uint32_t be24(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 16) | (std::uint32_t(std::uint8_t(p[1])) << 8) |
         std::uint32_t(std::uint8_t(p[2]));
}

// Whether AMF0 metadata names `key` (a u16 length, then the bytes): the names are what
// matter, and searching for them needs no AMF reader.
bool names_key(std::string_view body, std::string_view key) {
  // The high length byte is fixed at zero, so a key must be shorter than 256 bytes. "width" is
  // searched as 00 05 and its five letters, so a longer name merely ending in those letters does
  // not match.
  std::string needle;
  needle.push_back('\0');
  needle.push_back(static_cast<char>(key.size()));
  needle.append(key);
  return body.find(needle) != std::string_view::npos;
}

}  // namespace

std::optional<std::uint32_t> FlvSummary::key_frame_interval_ms() const {
  if (key_frames.size() < 2) return std::nullopt;
  return key_frames.back() - key_frames[key_frames.size() - 2];
}

std::optional<std::uint64_t> FlvSummary::rate_bps() const {
  // Under half a second of media gives no rate, which also keeps the divisor above zero. 250000
  // bytes over 2000 ms give 1000000 bit/s.
  if (!first_ms || !last_ms || *last_ms < *first_ms + 500) return std::nullopt;
  return media_bytes * 8 * 1000 / (*last_ms - *first_ms);
}

// Chunks may end anywhere, even inside a header: the unfinished tail stays in pending_ for the
// next call. Once the bytes proved not to be FLV, all further input is ignored.
void FlvReader::feed(std::string_view bytes) {
  if (broken_) return;
  pending_.append(bytes);
  std::size_t at = 0;
  if (!header_done_) {
    if (pending_.size() < kFlvHeader + kPreviousTagSize) return;
    if (pending_.compare(0, 3, "FLV") != 0) {
      broken_ = true;
      return;
    }
    const std::uint32_t offset = (std::uint32_t(std::uint8_t(pending_[5])) << 24) |
                                 (std::uint32_t(std::uint8_t(pending_[6])) << 16) |
                                 (std::uint32_t(std::uint8_t(pending_[7])) << 8) | std::uint8_t(pending_[8]);
    // The offset counts from the start of the file, so it cannot be below the header's own length;
    // the upper bound keeps a nonsense value from making the reader wait for bytes that never
    // come.
    if (offset < kFlvHeader || offset > 1024) {
      broken_ = true;
      return;
    }
    if (pending_.size() < offset + kPreviousTagSize) return;
    header_done_ = true;
    summary_.header = true;
    at = offset + kPreviousTagSize;
  }
  while (pending_.size() - at >= kTagHeader) {
    const char* head = pending_.data() + at;
    const std::uint32_t size = be24(head + 1);
    if (size > kMaxTag) {
      broken_ = true;
      return;
    }
    // A tag is handled only when its trailing size field has arrived too: a 100-byte body needs
    // 115 bytes.
    if (pending_.size() - at < kTagHeader + size + kPreviousTagSize) break;
    // The fourth timestamp byte is the highest one, not the lowest: 00 03 E8 followed by 00 is
    // 1000 ms.
    const std::uint32_t ms = be24(head + 4) | (std::uint32_t(std::uint8_t(head[7])) << 24);
    // The body is a view into pending_, so tag() must not change that buffer.
    tag(static_cast<std::uint8_t>(head[0] & 0x1f), ms, std::string_view(head + kTagHeader, size));
    at += kTagHeader + size + kPreviousTagSize;
  }
  // Erased once after the loop; erasing per tag would move the rest each time and invalidate `at`.
  pending_.erase(0, at);
}

void FlvReader::tag(std::uint8_t type, std::uint32_t ms, std::string_view body) {
  constexpr std::uint8_t kAudio = 8, kVideo = 9, kScript = 18;
  if (type == kScript) {
    if (names_key(body, "videocodecid") || names_key(body, "width") || names_key(body, "displayWidth")) {
      summary_.video_announced = true;
    }
    if (names_key(body, "audiocodecid") || names_key(body, "audiosamplerate")) summary_.audio_announced = true;
    return;
  }
  if ((type != kAudio && type != kVideo) || body.empty()) return;
  const auto b0 = static_cast<std::uint8_t>(body[0]);
  bool coded = true;
  bool key = false;
  if (type == kAudio) {
    // AAC's first packet is its codec configuration, no sound.
    if ((b0 >> 4) == 10 && body.size() > 1 && body[1] == 0) coded = false;
    if (coded) ++summary_.audio_frames;
  } else {
    const int frame_type = (b0 >> 4) & 0x07;
    if (frame_type == 5) return;  // a command frame, no picture
    if ((b0 & 0x80) != 0) {
      // Enhanced RTMP (HEVC, AV1): the packet type sits in the low bits; 0 is the
      // sequence start, 2 its end.
      const int packet_type = b0 & 0x0f;
      coded = packet_type == 1 || packet_type == 3;
    } else if ((b0 & 0x0f) == 7 || (b0 & 0x0f) == 12) {
      // AVC and HEVC in classic FLV: packet type 0 is the codec configuration.
      coded = body.size() > 1 && body[1] == 1;
    }
    // Codec configuration is also marked as a key frame, so the mark counts only together with
    // `coded`: for AVC, 17 00 adds nothing, while 17 01 adds a key frame.
    key = frame_type == 1;
    if (coded) {
      ++summary_.video_frames;
      if (key) summary_.key_frames.push_back(ms);
    }
  }
  if (!coded) return;
  summary_.media_bytes += body.size();
  if (!summary_.first_ms) summary_.first_ms = ms;
  // Takes the maximum, so a tag with an earlier time than its predecessor does not shorten the
  // span.
  summary_.last_ms = std::max(ms, summary_.last_ms.value_or(ms));
}

std::vector<std::string> probe_stream_arguments(const std::string& url, std::chrono::milliseconds limit) {
  // ffmpeg's rw_timeout is in microseconds: a limit of 5 s is passed as 5000000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  return {"-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-rw_timeout", std::to_string(micros),
          "-f",       "data",         "-i",       url,         "-map",  "0",     "-c",          "copy",
          "-f",       "data",         "pipe:1"};
}

// Only a failed start is returned as an error. A stream that cannot be read still yields a
// StreamProbe, with whatever was counted and ffmpeg's last error line.
std::expected<StreamProbe, std::string> probe_stream(const std::string& program, const std::string& url,
                                                     std::chrono::milliseconds limit, StopToken stop) {
  const auto started = Clock::now();
  auto process = Process::spawn(program, probe_stream_arguments(url, limit),
                                {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe, .own_process_group = true});
  if (!process) return std::unexpected(process.error());
  const int out = process->take_stdout();
  const int err = process->take_stderr();
  FlvReader reader;
  std::string errors;
  std::array<char, 16384> buffer{};
  bool out_open = true;
  bool err_open = true;
  const auto deadline = started + limit;
  while (out_open && !stop.stop_requested()) {
    const auto& s = reader.summary();
    // Two key frames are the least that give an interval. A stream without audio never meets this
    // and is read until the limit, its end or a stop.
    if (s.audio_frames > 0 && s.key_frames.size() >= 2) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || reader.broken()) break;
    // poll skips a negative descriptor; a closed error pipe left in the set would report a hangup
    // at once on every turn and make the loop spin.
    std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}}};
    // Waits at most 100 ms, so a stop request is noticed even while no bytes arrive.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    // Any event leads to a read, not just POLLIN: a hangup then shows as a read of 0 and ends the
    // loop.
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out, buffer.data(), buffer.size());
      if (got > 0) {
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    }
    if (err_open && fds[1].revents != 0) {
      const ssize_t got = ::read(err, buffer.data(), buffer.size());
      if (got > 0) {
        errors.append(buffer.data(), static_cast<std::size_t>(got));
        // Past 1200 bytes only the newest 600 are kept, since just the last line is wanted.
        if (errors.size() > 4 * kMaxErrorText) errors.erase(0, errors.size() - 2 * kMaxErrorText);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        err_open = false;
      }
    }
  }
  StreamProbe probe;
  // Taken before the process is ended, so the shutdown does not count as reading time.
  probe.read_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  (void)process->kill();
  (void)process->wait();
  // Whatever it wrote before its end.
  for (;;) {
    const ssize_t got = ::read(err, buffer.data(), buffer.size());
    if (got <= 0) break;
    errors.append(buffer.data(), static_cast<std::size_t>(got));
    if (errors.size() > 4 * kMaxErrorText) errors.erase(0, errors.size() - 2 * kMaxErrorText);
  }
  ::close(out);
  ::close(err);
  // The last non-empty line, without ffmpeg's "[rtmp @ 0x…] " prefix.
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
  std::string line = errors.substr(errors.find_last_of("\r\n") == std::string::npos ? 0 : errors.find_last_of("\r\n") + 1);
  if (line.starts_with('[')) {
    if (const auto close = line.find("] "); close != std::string::npos) line.erase(0, close + 2);
  }
  if (line.size() > kMaxErrorText) line.resize(kMaxErrorText);
  probe.ffmpeg_error = std::move(line);
  probe.summary = reader.summary();
  return probe;
}

}  // namespace quorvel
