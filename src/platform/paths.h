#pragma once
// Where things live on this platform.
#include <expected>
#include <filesystem>
#include <string>

namespace quorvel {

inline constexpr const char* kAppIdentifier = "com.quorvel.bridge";

// $HOME, else the user database's home directory.
std::expected<std::filesystem::path, std::string> home_dir();

// Linux: $XDG_CONFIG_HOME (when absolute) else ~/.config; macOS: ~/Library/Application Support.
std::expected<std::filesystem::path, std::string> user_config_base_dir();

// The per-application configuration directory: the base joined with the identifier.
std::expected<std::filesystem::path, std::string> app_config_dir_for_user();

// $TMPDIR, else the system's temporary directory, else /tmp.
std::filesystem::path temp_dir();

// The running executable's directory, when the platform can tell.
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace quorvel
