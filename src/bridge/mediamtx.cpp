#include "bridge/mediamtx.h"

#include <fmt/format.h>

#include "bridge/sidecar.h"
#include "core/events.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quorvel {
namespace fs = std::filesystem;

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
                    const fs::path& temp_directory) {
  // The slot's lock is held for the whole start, file write and process start included:
  // nothing else ever waits on it.
  app.state().mediamtx_child.with([&](std::optional<Process>& slot) {
    if (slot) {
      auto status = slot->try_wait();
      if (status && !status->has_value()) return;  // still running
    }
    auto program = find_sidecar(executable_dir, "mediamtx");
    if (!program) {
      emit_log(app, "warn",
               std::string_view("mediamtx-Binary nicht gefunden — Port 1935 muss extern "
                                "bereitgestellt werden"));
      return;
    }
    const fs::path config = temp_directory / kMediamtxConfigName;
    if (auto written = write_file_atomic(config, mediamtx_config_text()); !written) {
      emit_log(app, "warn", fmt::format("mediamtx config write failed: {}", written.error()));
      return;
    }
    auto started = Process::spawn(program->string(), {config.string()},
                                  {.in = Stdio::Inherit, .out = Stdio::Null, .err = Stdio::Null});
    if (!started) {
      emit_log(app, "warn", fmt::format("mediamtx start fehlgeschlagen: {}", started.error()));
      return;
    }
    emit_log(app, "ok", fmt::format("mediamtx gestartet (PID {}, RTMP :1935)", started->pid()));
    slot = std::move(*started);
  });
}

void start_mediamtx(App& app) { start_mediamtx(app, executable_dir(), temp_dir()); }

void stop_mediamtx(App& app) {
  auto server = app.state().mediamtx_child.with(
      [](std::optional<Process>& slot) { return std::exchange(slot, std::nullopt); });
  if (!server) return;
  (void)server->kill();  // a no-op once it has been reaped
  (void)server->wait();
}

}  // namespace quorvel
