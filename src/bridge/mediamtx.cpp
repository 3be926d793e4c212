#include "bridge/mediamtx.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "bridge/forwarder.h"
#include "bridge/nginx_rtmp.h"
#include "core/events.h"
#include "platform/files.h"
#include "platform/probe_socket.h"
#include "platform/paths.h"

namespace quorvel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// nginx's master ends its worker on SIGTERM and exits; a master that hangs gets
// SIGKILL after this, together with its worker.
constexpr auto kNginxStopGrace = 3000ms;

// Whether some socket already listens on port 1935 (any address): a probe bind that
// would succeed even next to connections still closing.
bool port_1935_in_use() {
  const int fd = probe_socket(AF_INET);  // closed at once
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1935);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("Exit-Code {}", *status.code);
  if (status.signal) return fmt::format("Signal {}", *status.signal);
  return "Exit-Status unbekannt";
}

// The line for a server that ended without being asked to; `reason` is the server's
// own word on it, where it has one.
std::string own_end_message(std::string_view server, const ExitStatus& status, bool port_taken,
                            const std::optional<std::string>& reason = std::nullopt) {
  if (port_taken) {
    return fmt::format("{} beendet ({}) — ein anderer RTMP-Server bedient bereits Port 1935", server,
                       describe(status));
  }
  if (reason) return fmt::format("{} unerwartet beendet ({}) — {}", server, describe(status), *reason);
  return fmt::format("{} unerwartet beendet ({})", server, describe(status));
}

// nginx's reason as the log may show it: its log names only paths and its own
// directives, but what reaches the log passes the secrets' redaction all the same.
std::optional<std::string> nginx_reason(App& app, const fs::path& dir) {
  auto reason = nginx_rtmp_failure_reason(dir);
  if (!reason) return std::nullopt;
  const auto secrets = app.state().config.with(
      [](const Config& c) { return std::vector<std::string>{c.bridge_token, c.admin_pin}; });
  return redact(*reason, secrets);
}

void start_mediamtx_program(App& app, std::optional<WatchedProcess>& slot, const fs::path& program,
                            const fs::path& temp_directory) {
  const fs::path config = temp_directory / kMediamtxConfigName;
  if (auto written = write_file_atomic(config, mediamtx_config_text()); !written) {
    emit_log(app, "warn", fmt::format("mediamtx config write failed: {}", written.error()));
    return;
  }
  auto started = Process::spawn(program.string(), {config.string()},
                                {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null,
                                 .own_process_group = true});
  if (!started) {
    emit_log(app, "warn", fmt::format("mediamtx start fehlgeschlagen: {}", started.error()));
    return;
  }
  // Logged before the watch begins, so that a server ending at once is reported after it.
  emit_log(app, "ok", fmt::format("mediamtx gestartet (PID {}, RTMP :1935)", started->pid()));
  // mediamtx's output is discarded, so a taken port is told by trying the port.
  auto watched = WatchedProcess::watch(std::move(*started), [&app](const ExitStatus& status) {
    emit_log(app, "warn", own_end_message("mediamtx", status, port_1935_in_use()));
  });
  if (!watched) {
    // Unwatched it would run unseen: watch() has ended it.
    emit_log(app, "warn", fmt::format("mediamtx start fehlgeschlagen: {}", watched.error()));
    return;
  }
  slot = std::move(*watched);
}

void start_nginx_rtmp(App& app, std::optional<WatchedProcess>& slot, const IngestProgram& program,
                      const fs::path& temp_directory) {
  auto dir = make_private_dir(temp_directory);
  if (!dir) {
    emit_log(app, "warn", fmt::format("nginx-rtmp-Verzeichnis nicht angelegt: {}", dir.error()));
    return;
  }
  auto give_up = [&](std::string message) {
    emit_log(app, "warn", std::move(message));
    std::error_code ec;
    fs::remove_all(*dir, ec);
  };
  const std::string text = nginx_rtmp_config_text(nginx_rtmp_config_for(program.module));
  if (auto written = write_file_atomic(*dir / kNginxRtmpConfigName, text); !written) {
    give_up(fmt::format("nginx-rtmp-Konfiguration nicht geschrieben: {}", written.error()));
    return;
  }
  // SIGTERM if the application dies without its quit path: nginx's master then ends
  // its worker too, while a SIGKILLed master leaves the worker serving port 1935.
  auto started = Process::spawn(program.program.string(), nginx_rtmp_args(*dir),
                                {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null,
                                 .death_signal = SIGTERM, .own_process_group = true});
  if (!started) {
    give_up(fmt::format("nginx-rtmp start fehlgeschlagen: {}", started.error()));
    return;
  }
  emit_log(app, "ok", fmt::format("nginx-rtmp gestartet (PID {}, RTMP :1935)", started->pid()));
  auto watched = WatchedProcess::watch(
      std::move(*started),
      [&app, log_dir = *dir](const ExitStatus& status) {
        emit_log(app, "warn", own_end_message("nginx-rtmp", status, nginx_rtmp_port_was_taken(log_dir),
                                              nginx_reason(app, log_dir)));
      },
      StopPolicy{.signal = SIGTERM, .grace = kNginxStopGrace, .scratch_dir = *dir});
  if (!watched) {
    give_up(fmt::format("nginx-rtmp start fehlgeschlagen: {}", watched.error()));
    return;
  }
  slot = std::move(*watched);
}

}  // namespace

std::string mediamtx_config_text() {
  return "# mediamtx — embedded RTMP-Server fuer die Bridge\n"
         "# OBS pusht zu rtmp://localhost:1935/live/<key>\n"
         "# Die Bridge holt den Stream hier ab und leitet ihn an Vast.ai weiter\n"
         "\n"
         "logLevel: warn\n"
         "rtmpAddress: :1935\n"
         "\n"
         "# Alles andere abschalten — wir brauchen nur RTMP\n"
         "hls: no\n"
         "webrtc: no\n"
         "rtsp: no\n"
         "srt: no\n"
         "api: no\n"
         "metrics: no\n"
         "playback: no\n"
         "pprof: no\n"
         "\n"
         "# Erlaube alle Pfade (sonst lehnt mediamtx unbekannte Stream-Keys ab)\n"
         "paths:\n"
         "  all_others:\n";
}

void start_mediamtx(App& app, const std::expected<fs::path, std::string>& executable_dir,
                    const fs::path& temp_directory, const std::optional<NginxRtmpPaths>& nginx) {
  // The slot's lock is held for the whole start, file write and process start included:
  // nothing else ever waits on it.
  app.state().mediamtx_child.with([&](std::optional<WatchedProcess>& slot) {
    if (slot) {
      auto status = slot->try_wait();
      if (status && !status->has_value()) return;  // still running
      slot->stop();  // it has ended: reaped, and what it left (its private directory) removed
    }
    // What earlier runs that crashed or were killed left behind (never one that runs).
    remove_stale_nginx_rtmp_dirs(temp_directory);
    auto program = find_ingest_server(executable_dir, nginx);
    if (!program) {
      emit_log(app, "warn",
               std::string_view("mediamtx-Binary nicht gefunden — Port 1935 muss extern "
                                "bereitgestellt werden"));
      return;
    }
    if (program->kind == IngestProgram::Kind::Mediamtx) {
      start_mediamtx_program(app, slot, program->program, temp_directory);
    } else {
      start_nginx_rtmp(app, slot, *program, temp_directory);
    }
  });
}

void start_mediamtx(App& app) { start_mediamtx(app, executable_dir(), temp_dir(), system_nginx_rtmp()); }

void stop_mediamtx(App& app) {
  auto server = app.state().mediamtx_child.with(
      [](std::optional<WatchedProcess>& slot) { return std::exchange(slot, std::nullopt); });
  if (server) server->stop();
}

}  // namespace quorvel
