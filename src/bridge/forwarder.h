#pragma once
// The forwarder: one ffmpeg that copies the local stream to the remote ingest without
// re-encoding. Its warnings are drained continuously (a full pipe would stall the
// stream) and passed to the log, rate-limited and with the secrets blanked out.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/process.h"
#include "platform/watched_process.h"

namespace quorvel {

// The program to run: a non-blank `ffmpeg_path` exactly as stored; else "ffmpeg",
// then "ffmpeg-aarch64-apple-darwin" next to the executable when the entry exists
// (any kind); else the bare name "ffmpeg", looked up in PATH at the start.
std::string choose_ffmpeg_program(
    const Config& cfg, const std::expected<std::filesystem::path, std::string>& executable_dir);

// The 13 arguments after the program; the local URL after "-i", the remote one last.
std::vector<std::string> ffmpeg_arguments(const Config& cfg, const std::string& remote_url);

// At most `per_window` lines per window reach the log; the rest are counted and
// reported as one summary when the window has passed.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LogThrottle(std::size_t per_window, Clock::duration window)
      : per_window_(per_window), window_(window) {}

  struct Decision {
    std::size_t dropped_before = 0;  // summary of the closed window, to log first
    bool pass = false;               // whether this line is logged
  };
  Decision offer(Clock::time_point now);
  // The count to summarise once the window is over (or at the end), else 0.
  std::size_t flush(Clock::time_point now, bool at_end = false);

 private:
  std::size_t per_window_;
  Clock::duration window_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::size_t passed_ = 0;
  std::size_t dropped_ = 0;
};

// A line of ffmpeg's with the secrets blanked as "***" where they can appear: ffmpeg
// only knows the two URLs, so in every URL the userinfo (user:password@) and each path,
// query or fragment component that equals a secret. A secret of at least
// kUnambiguousSecretLength characters is blanked anywhere. A short one (a PIN such as
// "1") elsewhere in the line is left alone: blanking it would mangle every number.
inline constexpr std::size_t kUnambiguousSecretLength = 8;
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

inline constexpr std::size_t kFfmpegLinesPerSecond = 5;

// The running forwarder; its only owner is the supervisor. A thread watches it, so its
// own end is reported when it happens rather than found at the next poll.
class Forwarder {
 public:
  Forwarder(WatchedProcess process, std::unique_ptr<PipeLineReader> reader)
      : process_(std::move(process)), reader_(std::move(reader)) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  // Owned children follow one rule (see Process): dropping the handle kills and
  // reaps ffmpeg, and here also ends the reader after what was left in the pipe.
  ~Forwarder() { stop(); }

  pid_t pid() const { return process_.pid(); }
  // Without waiting: nullopt while it runs, the exit status once it has ended.
  std::expected<std::optional<ExitStatus>, std::string> try_wait() { return process_.try_wait(); }
  // SIGKILL, reap, then end the reader after it took what was left in the pipe. No
  // end is reported for it. Errors are ignored; a second call does nothing.
  void stop();

 private:
  WatchedProcess process_;
  std::unique_ptr<PipeLineReader> reader_;
  bool stopped_ = false;
};

// Runs on the forwarder's watching thread when ffmpeg ends without `stop`; it only
// signals (the events about the end belong to the supervisor's thread).
using OnForwarderEnd = std::function<void()>;
// Runs on the forwarder's reader thread with each line of ffmpeg's (secrets blanked),
// after the line went to the log (or was held back by the rate limit).
using OnFfmpegLine = std::function<void(std::string_view line)>;

// Starts ffmpeg (stdin and stdout the null device: ffmpeg reads keys from its standard
// input, which must never be a terminal or a command channel; stderr drained into the
// log as "ffmpeg: …" warnings). Returns once the process runs; the error is the
// system's text.
std::expected<std::unique_ptr<Forwarder>, std::string> spawn_ffmpeg(App& app, const Config& cfg,
                                                                    const std::string& remote_url,
                                                                    OnForwarderEnd on_end = {},
                                                                    OnFfmpegLine on_ffmpeg_line = {});

// The same with the executable's directory given (tests).
std::expected<std::unique_ptr<Forwarder>, std::string> spawn_ffmpeg(
    App& app, const Config& cfg, const std::string& remote_url,
    const std::expected<std::filesystem::path, std::string>& executable_dir, OnForwarderEnd on_end = {},
    OnFfmpegLine on_ffmpeg_line = {});

}  // namespace quorvel
