#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sidecar.h"
#include "core/app.h"

namespace quorvel {

inline constexpr const char* kMediamtxConfigName = "quorvel-mediamtx.yml";

// Starts the local RTMP ingest server: the mediamtx sidecar (writing
// quorvel-mediamtx.yml), else on Linux the system's nginx-rtmp in a private directory.
// Reports only by log lines, including a later end of the server that nobody asked for
// (with nginx's own reason from its error log), after which the server is started
// again (IngestRestart below). First removes the private directories that crashed or
// killed runs left in the temporary directory.
//
// The server runs in a process group of its own, so a stop reaches all its processes
// (nginx's master and worker) and nothing else. A Ctrl-C in the terminal the
// application was started from therefore no longer reaches the server: the terminal
// signals only the application's group, and the application's own SIGINT handler
// stops the server on its quit path. Likewise a closed terminal's SIGHUP. Should the
// application die without that path, the parent-death signal still ends the server.
void start_mediamtx(App& app);

// When the server the application started ends on its own (logged at warn), it is
// started again with the same program and configuration after `first`, the pause
// doubling with each end in a row up to `max`; a run of `steady` or longer counts as
// working, and the next end waits `first` again. While another program serves port
// 1935, the application says so once and looks again at the same growing pauses. A
// stop (stop_mediamtx, quit) or a new set-up ends this.
struct IngestRestart {
  bool enabled = true;
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{30000};
  std::chrono::milliseconds steady{30000};
  static IngestRestart off() { return {.enabled = false}; }
};

// The same with the executable's directory, the temporary directory and the nginx-rtmp
// locations given (tests); nginx is not considered when `nginx` is nullopt.
void start_mediamtx(App& app, const std::expected<std::filesystem::path, std::string>& executable_dir,
                    const std::filesystem::path& temp_directory,
                    const std::optional<NginxRtmpPaths>& nginx = std::nullopt, IngestRestart restart = {});

// The changes to the application's environment that mediamtx runs with
// (SpawnOptions::env): every MTX_ and RTSP_ variable removed, MTX_MOQ=no set, so
// that it serves RTMP on 1935 and nothing else, whatever its version.
std::vector<std::string> mediamtx_environment();

// The 20 lines of the server's configuration: RTMP on :1935 for any stream key, every
// other protocol and service off.
std::string mediamtx_config_text();

// At quit: ends the server this application started (all its processes), reaps it and
// removes its private directory. Not reported as an unexpected end.
void stop_mediamtx(App& app);

}  // namespace quorvel
