/*
 * Locates the local RTMP server by probing a few fixed paths, where the first hit wins and nothing
 * is started or checked for being runnable.
 */
#include "bridge/sidecar.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
  // Follows symlinks, so a dangling link counts as absent; a lookup error such as a denied
  // directory does too, without throwing.
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

std::optional<fs::path> find_sidecar(const std::expected<fs::path, std::string>& executable_dir,
                                     std::string_view name) {
  // An empty directory would make the candidate a relative path, looked up in the current working
  // directory.
  if (!executable_dir || executable_dir->empty()) return std::nullopt;
  for (const std::string& candidate : {std::string(name), std::string(name) + "-aarch64-apple-darwin"}) {
    const fs::path path = *executable_dir / candidate;
    if (has_metadata(path)) return path;
  }
  return std::nullopt;
}

std::optional<NginxRtmpPaths> system_nginx_rtmp() {
#if defined(__linux__)
  // The paths come from the struct's default initializers; whether they exist is tested only in
  // find_ingest_server.
  return NginxRtmpPaths{};
#else
  return std::nullopt;
#endif
}

std::optional<IngestProgram> find_ingest_server(const std::expected<fs::path, std::string>& executable_dir,
                                                const std::optional<NginxRtmpPaths>& nginx) {
  if (auto mediamtx = find_sidecar(executable_dir, "mediamtx")) {
    return IngestProgram{IngestProgram::Kind::Mediamtx, *mediamtx, {}};
  }
  if (nginx && has_metadata(nginx->binary) && has_metadata(nginx->module)) {
    return IngestProgram{IngestProgram::Kind::NginxRtmp, nginx->binary, nginx->module};
  }
  return std::nullopt;
}

}  // namespace quorvel
