#include "app/lifecycle.h"

#include "bridge/mediamtx.h"
#include "bridge/supervisor.h"
#include "core/config.h"
#include "core/events.h"

#include <fmt/format.h>

namespace quorvel {
namespace {

// What a crashed or force-quit last run left running (on macOS its children outlive
// it) is ended before this run starts its own: an orphaned mediamtx would keep port
// 1935 and an orphaned ffmpeg would keep publishing to the ingest.
void end_left_over_children(App& app) {
  const auto outcome = app.children().end_left_over();
  for (const ProcessIdentity& p : outcome.ended) {
    emit_log(app, "warn", fmt::format("Verwaisten Prozess des letzten Laufs beendet: PID {} ({})", p.pid,
                                      std::filesystem::path(p.path).filename().string()));
  }
}

// A Keychain write that outlasted its save's bound lands later, in order: the log says
// which save's value the store now holds (by the time it was asked for; never the value).
void log_late_writes(App& app) {
  app.credentials().on_late_write([&app](const std::string& account, const std::expected<void, std::string>& result,
                                         bool superseded, std::chrono::system_clock::time_point asked) {
    const std::string_view name = account == kBridgeTokenAccount ? "Bridge-Token" : "Admin-PIN";
    const std::string when = format_local_time(asked);
    if (superseded) {
      emit_log(app, "info", fmt::format("{} der Speicherung von {} verworfen — eine neuere folgt", name, when));
    } else if (result) {
      emit_log(app, "info", fmt::format("{} der Speicherung von {} jetzt im Schlüsselbund", name, when));
    } else {
      emit_log(app, "warn", fmt::format("{} der Speicherung von {} nicht im Schlüsselbund: {}", name, when,
                                        result.error()));
    }
  });
}

}  // namespace

void setup(App& app) {
  log_late_writes(app);
  app.register_state(std::make_unique<AppState>(load_settings(app)));
  end_left_over_children(app);
  // The keyring may have kept the settings waiting for seconds: a quit that began
  // meanwhile gets no server started behind its back.
  app.runtime().unless_quitting([&app] { start_mediamtx(app); });
}

void shutdown(App& app) {
  Runtime& runtime = app.runtime();
  // Nothing new starts, every task is told to stop, commands still waiting their turn
  // are answered with an error.
  runtime.begin_quit();
  // The bridge: its supervisor wakes at once and kills and reaps the forwarder. The
  // other tasks (export, instance start or stop) give up their requests as promptly.
  if (app.has_state()) request_bridge_stop_for_quit(app);
  runtime.join_tasks();
  // Port 1935 is given back before anything the keyring bounds is waited for.
  if (app.has_state()) stop_mediamtx(app);
  // Last, the set-up or command on the lane: up to the keyring's deadlines.
  runtime.shutdown();
}

}  // namespace quorvel
