#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/sidecar.h"
#include "core/app.h"

namespace quorvel {

inline constexpr const char* kMediamtxConfigName = "quorvel-mediamtx.yml";

// Starts the local RTMP ingest server: the mediamtx sidecar (writing
// quorvel-mediamtx.yml), else on Linux the system's nginx-rtmp in a private directory.
// Reports only by log lines, including a later end of the server that nobody asked for
// (with nginx's own reason from its error log). First removes the private directories
// that crashed or killed runs left in the temporary directory.
//
// The server runs in a process group of its own, so a stop reaches all its processes
// (nginx's master and worker) and nothing else. A Ctrl-C in the terminal the
// application was started from therefore no longer reaches the server: the terminal
// signals only the application's group, and the application's own SIGINT handler
// stops the server on its quit path. Likewise a closed terminal's SIGHUP. Should the
// application die without that path, the parent-death signal still ends the server.
void start_mediamtx(App& app);

// The same with the executable's directory, the temporary directory and the nginx-rtmp
// locations given (tests); nginx is not considered when `nginx` is nullopt.
void start_mediamtx(App& app, const std::expected<std::filesystem::path, std::string>& executable_dir,
                    const std::filesystem::path& temp_directory,
                    const std::optional<NginxRtmpPaths>& nginx = std::nullopt);

// The 20 lines of the server's configuration: RTMP on :1935 for any stream key, every
// other protocol and service off.
std::string mediamtx_config_text();

// At quit: ends the server this application started (all its processes), reaps it and
// removes its private directory. Not reported as an unexpected end.
void stop_mediamtx(App& app);

}  // namespace quorvel
