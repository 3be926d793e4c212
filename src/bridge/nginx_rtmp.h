#pragma once
// nginx with its RTMP module as the local ingest server where no mediamtx is shipped:
// the same contract (RTMP on :1935 of every interface, any key under "live", publish
// and play, nothing else served), everything of it in one private directory.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* kNginxRtmpConfigName = "nginx.conf";
inline constexpr const char* kNginxRtmpErrorLog = "error.log";

struct NginxRtmpConfig {
  std::filesystem::path module;
  // "user" and "group" for the worker when the application runs as root: without the
  // directive nginx would switch its worker to "nobody". Unset otherwise (nginx
  // ignores the directive then and warns).
  std::optional<std::pair<std::string, std::string>> root_worker;
  bool ipv6 = true;  // also listen on [::]:1935 (for "localhost" resolving to ::1)
};

// The settings for this process: its own user as the worker's when it is root, IPv6
// when the system has it.
NginxRtmpConfig nginx_rtmp_config_for(std::filesystem::path module);

// The configuration text. Paths in it (pid file, error log) are relative to the prefix
// directory given on the command line, so no outside path is ever written into it.
std::string nginx_rtmp_config_text(const NginxRtmpConfig& config);

inline constexpr const char* kNginxRtmpDirPrefix = "quorvel-nginx-rtmp-";

// A new private directory (mode 0700, never an existing entry) under `temp_directory`,
// named kNginxRtmpDirPrefix and six letters or digits.
std::expected<std::filesystem::path, std::string> make_private_dir(const std::filesystem::path& temp_directory);

// The command line after the program: prefix, error log and configuration in `dir`.
std::vector<std::string> nginx_rtmp_args(const std::filesystem::path& dir);

// Whether nginx's error log in `dir` says that its port was already in use.
bool nginx_rtmp_port_was_taken(const std::filesystem::path& dir);

// Why nginx ended, as its error log in `dir` says: its last "[emerg]" or "[alert]"
// line from the level on (no date, no pid), on one line and at most kMaxNginxReason
// bytes. nullopt when the log has none.
inline constexpr std::size_t kMaxNginxReason = 300;
std::optional<std::string> nginx_rtmp_failure_reason(const std::filesystem::path& dir);

// How long a private directory without a pid file is left alone: nginx writes its pid
// file a moment after the directory is made, and removes it when it ends.
inline constexpr std::chrono::seconds kNginxRtmpDirSettling{60};

// Removes the private directories a run that ended without its quit path (a crash, a
// kill) left in `temp_directory`: entries named like ours, directories themselves (a
// symlink is never followed), owned by this user, whose pid file names no running
// process, or which have none and have not changed for `settling`. Returns how many.
int remove_stale_nginx_rtmp_dirs(const std::filesystem::path& temp_directory,
                                 std::chrono::seconds settling = kNginxRtmpDirSettling);

}  // namespace quorvel
