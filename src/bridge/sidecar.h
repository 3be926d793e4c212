#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A program shipped next to the executable: `name`, then `name` with the suffix
// "-aarch64-apple-darwin". An entry counts when the system returns metadata for it,
// whatever its kind or permissions; a directory that cannot be run then fails at start.
std::optional<std::filesystem::path> find_sidecar(
    const std::expected<std::filesystem::path, std::string>& executable_dir,
    std::string_view name);

// Where Debian installs nginx and its RTMP module. Fixed on purpose: no PATH search and
// no setting, so what runs on port 1935 is always the packaged server.
struct NginxRtmpPaths {
  std::filesystem::path binary = "/usr/sbin/nginx";
  std::filesystem::path module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
};

// The system's nginx-rtmp locations where the application may use them (Linux), else
// nullopt: the macOS bundle carries mediamtx and nothing else.
std::optional<NginxRtmpPaths> system_nginx_rtmp();

// The local RTMP ingest server the application runs.
struct IngestProgram {
  enum class Kind { Mediamtx, NginxRtmp };
  Kind kind;
  std::filesystem::path program;
  std::filesystem::path module;  // nginx's RTMP module; empty for mediamtx
};

// The mediamtx sidecar first; only when neither of its names exists, nginx with its
// RTMP module at `nginx` (both must exist). nullopt when no server is found.
std::optional<IngestProgram> find_ingest_server(
    const std::expected<std::filesystem::path, std::string>& executable_dir,
    const std::optional<NginxRtmpPaths>& nginx);

}  // namespace quorvel
