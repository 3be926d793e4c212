#include "bridge/forwarder.h"

#include <system_error>

#include <fmt/format.h>

#include "bridge/sidecar.h"
#include "core/events.h"
#include "platform/paths.h"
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

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void Forwarder::stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)process_.kill();
  (void)process_.wait();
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
    const std::expected<fs::path, std::string>& executable_dir) {
  auto process = Process::spawn(choose_ffmpeg_program(cfg, executable_dir),
                                ffmpeg_arguments(cfg, remote_url),
                                {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Pipe});
  if (!process) return std::unexpected(process.error());

  // One throttle, used only on the reader's thread.
  auto throttle = std::make_shared<LogThrottle>(kFfmpegLinesPerSecond, std::chrono::seconds(1));
  std::vector<std::string> secrets{cfg.bridge_token, cfg.admin_pin};
  auto on_line = [&app, throttle, secrets](std::string_view line) {
    const auto decision = throttle->offer(LogThrottle::Clock::now());
    if (decision.dropped_before > 0) emit_log(app, "warn", summary_line(decision.dropped_before));
    if (decision.pass) emit_log(app, "warn", "ffmpeg: " + redact(std::string(line), secrets));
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
  return std::make_unique<Forwarder>(std::move(*process), std::move(*reader));
}

std::expected<std::unique_ptr<Forwarder>, std::string> spawn_ffmpeg(App& app, const Config& cfg,
                                                                    const std::string& remote_url) {
  return spawn_ffmpeg(app, cfg, remote_url, executable_dir());
}

}  // namespace quorvel
