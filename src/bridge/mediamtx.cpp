#include "bridge/mediamtx.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bridge/forwarder.h"
#include "bridge/nginx_rtmp.h"
#include "core/events.h"
#include "platform/files.h"
#include "platform/probe_socket.h"
#include "platform/paths.h"

extern char** environ;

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

// What keeps the application's own server serving: the program and directory it was
// started with, and how often it has ended lately. Shared by the server's end report
// and the restart tasks it schedules; never by another server's.
struct Keeper {
  Keeper(App& a, IngestProgram p, fs::path temp, IngestRestart r)
      : app(a), program(std::move(p)), temp_directory(std::move(temp)), policy(r) {}
  App& app;
  IngestProgram program;
  fs::path temp_directory;
  IngestRestart policy;
  std::mutex mutex;
  int quick_ends = 0;  // ends of runs shorter than policy.steady, in a row
  std::chrono::steady_clock::time_point started;
  bool told_port_taken = false;  // the wait for a port another program holds was logged

  std::string_view name() const { return program.kind == IngestProgram::Kind::Mediamtx ? "mediamtx" : "nginx-rtmp"; }
};

void launch(const std::shared_ptr<Keeper>& keeper, std::optional<WatchedProcess>& slot, bool restart);

// The pause before the next try: policy.first after a run that lasted, then doubling
// with every quick end in a row, at most policy.max.
std::chrono::milliseconds next_pause(Keeper& k) {
  std::lock_guard lock(k.mutex);
  auto pause = k.policy.first;
  for (int i = 0; i < k.quick_ends && pause < k.policy.max; ++i) pause *= 2;
  ++k.quick_ends;
  return std::min(pause, k.policy.max);
}

void schedule_retry(const std::shared_ptr<Keeper>& keeper, pid_t ended);

// Whether another program serves port 1935 once ours has let go of it: the SIGKILL
// that took the rest of our server's group has been sent, but a process's sockets
// close only as it exits, a moment later.
bool port_taken_after_own_release() {
  constexpr auto kRelease = 500ms;
  const auto until = std::chrono::steady_clock::now() + kRelease;
  while (port_1935_in_use()) {
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts the server again if the slot still holds the one that ended (no stop and no
// new set-up came between) and nothing else serves the port meanwhile.
void retry(const std::shared_ptr<Keeper>& keeper, pid_t ended) {
  App& app = keeper->app;
  app.state().mediamtx_child.with([&](std::optional<WatchedProcess>& slot) {
    if (!slot || slot->pid() != ended) return;
    // Reaped first, with what is left of its group: a SIGKILLed nginx master leaves its
    // worker holding the port, which is no other program.
    slot->stop();  // only the first call does anything; its private directory goes too
    if (port_taken_after_own_release()) {
      bool tell = false;
      {
        std::lock_guard lock(keeper->mutex);
        tell = !std::exchange(keeper->told_port_taken, true);
      }
      if (tell) {
        emit_log(app, "warn",
                 fmt::format("{} wartet — ein anderer RTMP-Server bedient bereits Port 1935", keeper->name()));
      }
      schedule_retry(keeper, ended);
      return;
    }
    launch(keeper, slot, true);
    if (slot && slot->pid() == ended) schedule_retry(keeper, ended);  // the start failed: later again
  });
}

void schedule_retry(const std::shared_ptr<Keeper>& keeper, pid_t ended) {
  const auto pause = next_pause(*keeper);
  // Refused once quit has begun: then nothing starts the server again.
  (void)keeper->app.runtime().spawn([keeper, ended, pause](StopToken stop) {
    if (stop.sleep_for(pause)) retry(keeper, ended);
  });
}

// Runs on the watching thread when the server ended on its own.
// `port_taken`: its end line has already said that another program serves the port.
void on_own_end(const std::shared_ptr<Keeper>& keeper, pid_t pid, bool port_taken) {
  if (!keeper->policy.enabled) return;
  {
    std::lock_guard lock(keeper->mutex);
    keeper->told_port_taken = port_taken;
    if (std::chrono::steady_clock::now() - keeper->started >= keeper->policy.steady) keeper->quick_ends = 0;
  }
  schedule_retry(keeper, pid);
}

void start_mediamtx_program(const std::shared_ptr<Keeper>& keeper, std::optional<WatchedProcess>& slot,
                            bool restart) {
  App& app = keeper->app;
  const fs::path config = keeper->temp_directory / kMediamtxConfigName;
  if (auto written = write_file_atomic(config, mediamtx_config_text()); !written) {
    emit_log(app, "warn", fmt::format("mediamtx config write failed: {}", written.error()));
    return;
  }
  auto started = Process::spawn(keeper->program.program.string(), {config.string()},
                                {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null,
                                 .env = mediamtx_environment(), .own_process_group = true,
                                 .record = &app.children()});
  if (!started) {
    emit_log(app, "warn", fmt::format("mediamtx start fehlgeschlagen: {}", started.error()));
    return;
  }
  const pid_t pid = started->pid();
  // Logged before the watch begins, so that a server ending at once is reported after it.
  if (restart) {
    emit_log(app, "warn", fmt::format("mediamtx neu gestartet (PID {}, RTMP :1935)", pid));
  } else {
    emit_log(app, "ok", fmt::format("mediamtx gestartet (PID {}, RTMP :1935)", pid));
  }
  // mediamtx's output is discarded, so a taken port is told by trying the port.
  auto watched = WatchedProcess::watch(std::move(*started), [&app, keeper, pid](const ExitStatus& status) {
    const bool taken = port_1935_in_use();
    emit_log(app, "warn", own_end_message("mediamtx", status, taken));
    on_own_end(keeper, pid, taken);
  });
  if (!watched) {
    // Unwatched it would run unseen: watch() has ended it.
    emit_log(app, "warn", fmt::format("mediamtx start fehlgeschlagen: {}", watched.error()));
    return;
  }
  slot = std::move(*watched);
}

void start_nginx_rtmp(const std::shared_ptr<Keeper>& keeper, std::optional<WatchedProcess>& slot, bool restart) {
  App& app = keeper->app;
  const IngestProgram& program = keeper->program;
  auto dir = make_private_dir(keeper->temp_directory);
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
                                 .death_signal = SIGTERM, .own_process_group = true,
                                 .record = &app.children()});
  if (!started) {
    give_up(fmt::format("nginx-rtmp start fehlgeschlagen: {}", started.error()));
    return;
  }
  const pid_t pid = started->pid();
  if (restart) {
    emit_log(app, "warn", fmt::format("nginx-rtmp neu gestartet (PID {}, RTMP :1935)", pid));
  } else {
    emit_log(app, "ok", fmt::format("nginx-rtmp gestartet (PID {}, RTMP :1935)", pid));
  }
  auto watched = WatchedProcess::watch(
      std::move(*started),
      [&app, keeper, pid, log_dir = *dir](const ExitStatus& status) {
        const bool taken = nginx_rtmp_port_was_taken(log_dir);
        emit_log(app, "warn", own_end_message("nginx-rtmp", status, taken, nginx_reason(app, log_dir)));
        on_own_end(keeper, pid, taken);
      },
      StopPolicy{.signal = SIGTERM, .grace = kNginxStopGrace, .scratch_dir = *dir});
  if (!watched) {
    give_up(fmt::format("nginx-rtmp start fehlgeschlagen: {}", watched.error()));
    return;
  }
  slot = std::move(*watched);
}

void launch(const std::shared_ptr<Keeper>& keeper, std::optional<WatchedProcess>& slot, bool restart) {
  {
    std::lock_guard lock(keeper->mutex);
    keeper->started = std::chrono::steady_clock::now();
    keeper->told_port_taken = false;
  }
  if (keeper->program.kind == IngestProgram::Kind::Mediamtx) {
    start_mediamtx_program(keeper, slot, restart);
  } else {
    start_nginx_rtmp(keeper, slot, restart);
  }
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

std::vector<std::string> mediamtx_environment() {
  std::vector<std::string> changes;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // mediamtx reads every MTX_… variable (and, for old set-ups, RTSP_…) as a setting
    // over its file: none of the application's environment may switch a server on.
    if (name.starts_with("MTX_") || name.starts_with("RTSP_")) changes.emplace_back(name);
  }
  // mediamtx 1.19 and newer serve MoQ by default (TCP 8892, UDP 8892-8893, a key file in
  // the working directory), and a taken port there aborts the whole start. Older
  // versions refuse "moq: no" in the file as an unknown key but ignore the variable.
  changes.emplace_back("MTX_MOQ=no");
  return changes;
}

void start_mediamtx(App& app, const std::expected<fs::path, std::string>& executable_dir,
                    const fs::path& temp_directory, const std::optional<NginxRtmpPaths>& nginx,
                    IngestRestart restart) {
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
    auto keeper = std::make_shared<Keeper>(app, *program, temp_directory, restart);
    launch(keeper, slot, false);
  });
}

void start_mediamtx(App& app) { start_mediamtx(app, executable_dir(), temp_dir(), system_nginx_rtmp()); }

void stop_mediamtx(App& app) {
  auto server = app.state().mediamtx_child.with(
      [](std::optional<WatchedProcess>& slot) { return std::exchange(slot, std::nullopt); });
  if (server) server->stop();
}

}  // namespace quorvel
