#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/app.h"

namespace quorvel {

inline constexpr const char* kMediamtxConfigName = "quorvel-mediamtx.yml";

// Writes quorvel-mediamtx.yml and starts the mediamtx sidecar; reports only by log lines.
void start_mediamtx(App& app);

// The same with the executable's directory and the temporary directory given (tests).
void start_mediamtx(App& app, const std::expected<std::filesystem::path, std::string>& executable_dir,
                    const std::filesystem::path& temp_directory);

// The 20 lines of the server's configuration: RTMP on :1935 for any stream key, every
// other protocol and service off.
std::string mediamtx_config_text();

// At quit: kills and reaps the server this application started, if it still runs.
void stop_mediamtx(App& app);

}  // namespace quorvel
