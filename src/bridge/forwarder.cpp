#include "bridge/forwarder.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "bridge/sidecar.h"
#include "core/events.h"
#include "platform/paths.h"
#include "platform/tcp_counters.h"
#include "platform/text.h"

namespace quorvel {
namespace fs = std::filesystem;

std::string choose_ffmpeg_program(const Config& cfg,
                                  const std::expected<fs::path, std::string>& executable_dir) {
  // The trimmed form decides only whether the setting counts; the path is used as stored.
  if (cfg.ffmpeg_path && !is_blank(*cfg.ffmpeg_path)) return *cfg.ffmpeg_path;
  if (auto sidecar = find_sidecar(executable_dir, "ffmpeg")) return sidecar->string();
  return "ffmpeg";
}

std::vector<std::string> ffmpeg_arguments(const Config& cfg, const std::string& remote_url) {
  return {"-loglevel", "warning", "-fflags", "+nobuffer", "-flags", "low_delay",
          "-i",        cfg.local_rtmp, "-c", "copy", "-f", "flv", remote_url};
}

LogThrottle::Decision LogThrottle::offer(Clock::time_point now) {
  Decision d;
  if (!started_ || now - window_start_ >= window_) {
    d.dropped_before = dropped_;
    started_ = true;
    window_start_ = now;
    passed_ = 0;
    dropped_ = 0;
  }
  if (passed_ < per_window_) {
    ++passed_;
    d.pass = true;
  } else {
    ++dropped_;
  }
  return d;
}

std::size_t LogThrottle::flush(Clock::time_point now, bool at_end) {
  if (dropped_ == 0 || (!at_end && now - window_start_ < window_)) return 0;
  return std::exchange(dropped_, 0);
}

namespace {

constexpr std::string_view kMask = "***";

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where a URL in free text ends: at white space, a control character or a quote.
bool ends_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// One URL: its userinfo becomes "***", and so does every path, query or fragment
// component that is exactly a secret. The host and port are kept: no secret is sent there.
std::string redact_url(std::string_view url, const std::vector<std::string>& secrets) {
  const size_t authority = url.find("://") + 3;
  const size_t path = std::min(url.find_first_of("/?#", authority), url.size());
  std::string out(url.substr(0, authority));
  const std::string_view host = url.substr(authority, path - authority);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    out += kMask;
    out += host.substr(at);
  } else {
    out += host;
  }
  constexpr std::string_view kDelimiters = "/?&=#;";
  for (size_t pos = path; pos < url.size();) {
    if (kDelimiters.find(url[pos]) != std::string_view::npos) {
      out += url[pos++];
      continue;
    }
    const size_t end = std::min(url.find_first_of(kDelimiters, pos), url.size());
    const std::string_view part = url.substr(pos, end - pos);
    const bool secret = std::ranges::any_of(secrets, [part](const std::string& s) {
      return !s.empty() && part == s;
    });
    out += secret ? kMask : part;
    pos = end;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", pos)) {
    size_t start = mark;
    while (start > pos && is_scheme_char(text[start - 1])) --start;
    if (start == mark || std::isalpha(static_cast<unsigned char>(text[start])) == 0) {
      out += text.substr(pos, mark + 3 - pos);
      pos = mark + 3;
      continue;
    }
    size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    // Punctuation after a URL ("…/live/key: I/O error") belongs to the sentence.
    while (end > mark + 3 && std::string_view(".,:;)]}!?").find(text[end - 1]) != std::string_view::npos) {
      --end;
    }
    out += text.substr(pos, start - pos);
    out += redact_url(text.substr(start, end - start), secrets);
    pos = end;
  }
  out += text.substr(pos);
  // A secret this long is no chance match of a number or a word: blanked wherever it is.
  for (const auto& secret : secrets) {
    if (secret.size() < kUnambiguousSecretLength) continue;
    for (size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

void Forwarder::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Its connections reset at the kill instead of closing: the ingest gets no old media
  // from a connection still queued when the forwarder is replaced (Linux; macOS cannot
  // change another process's socket, see tcp_counters_mac.cpp). Only while it is not
  // reaped: afterwards its pid may name another process.
  if (!process_.reaped()) {
    if (auto group = ProcessGroupTcp::of_leader(process_.pid())) (void)group->reset_on_close();
  }
  process_.stop();  // SIGKILL to its whole process group (a forwarder has nothing to save) and reap
  // The pipe's write end closed with the process; what it left behind is still logged.
  if (reader_) reader_->stop();
  reader_.reset();
}

namespace {

std::string summary_line(std::size_t dropped) {
  return fmt::format("ffmpeg: {} weitere Zeilen nicht angezeigt", dropped);
}

}  // namespace

std::expected<std::unique_ptr<Forwarder>, std::string> spawn_ffmpeg(
    App& app, const Config& cfg, const std::string& remote_url,
    const std::expected<fs::path, std::string>& executable_dir, OnForwarderEnd on_end,
    OnFfmpegLine on_ffmpeg_line) {
  auto process = Process::spawn(choose_ffmpeg_program(cfg, executable_dir),
                                ffmpeg_arguments(cfg, remote_url),
                                // A group of its own: an ffmpeg_path that is a wrapper script
                                // starting ffmpeg as its child is stopped (and measured) whole.
                                {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Pipe, .own_process_group = true,
                                 .record = &app.children()});
  if (!process) return std::unexpected(process.error());

  // One throttle, used only on the reader's thread.
  auto throttle = std::make_shared<LogThrottle>(kFfmpegLinesPerSecond, std::chrono::seconds(1));
  std::vector<std::string> secrets{cfg.bridge_token, cfg.admin_pin};
  auto on_line = [&app, throttle, secrets, on_ffmpeg_line = std::move(on_ffmpeg_line)](std::string_view line) {
    const auto decision = throttle->offer(LogThrottle::Clock::now());
    if (decision.dropped_before > 0) emit_log(app, "warn", summary_line(decision.dropped_before));
    const std::string shown = redact(line, secrets);
    if (decision.pass) emit_log(app, "warn", "ffmpeg: " + shown);
    if (on_ffmpeg_line) on_ffmpeg_line(shown);
  };
  auto on_quiet = [&app, throttle](bool at_end) {
    if (auto dropped = throttle->flush(LogThrottle::Clock::now(), at_end); dropped > 0) {
      emit_log(app, "warn", summary_line(dropped));
    }
  };
  auto reader = PipeLineReader::start(process->take_stderr(), std::move(on_line),
                                      std::move(on_quiet), std::chrono::milliseconds(250));
  if (!reader) {
    // Without a reader the pipe would fill and stall ffmpeg: do not leave it running.
    (void)process->kill();
    (void)process->wait();
    return std::unexpected(reader.error());
  }
  auto watched = WatchedProcess::watch(std::move(*process), [on_end = std::move(on_end)](const ExitStatus&) {
    if (on_end) on_end();
  });
  // Unwatched it is not left running: watch() has killed and reaped it.
  if (!watched) return std::unexpected(watched.error());
  return std::make_unique<Forwarder>(std::move(*watched), std::move(*reader));
}

std::expected<std::unique_ptr<Forwarder>, std::string> spawn_ffmpeg(App& app, const Config& cfg,
                                                                    const std::string& remote_url,
                                                                    OnForwarderEnd on_end,
                                                                    OnFfmpegLine on_ffmpeg_line) {
  return spawn_ffmpeg(app, cfg, remote_url, executable_dir(), std::move(on_end), std::move(on_ffmpeg_line));
}

}  // namespace quorvel
