#pragma once
// The operator's settings: four in config.json, two secrets in the credential store.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel {

class App;
class CredentialStore;

struct Config {
  std::string local_rtmp;
  std::string dashboard_url;
  std::string pipeline_url;
  std::string bridge_token;
  std::string admin_pin;
  std::optional<std::string> ffmpeg_path;

  static Config defaults();  // `Config::default`
  bool operator==(const Config&) const = default;
};

std::string default_dashboard_url();
std::string default_pipeline_url();

// Which document a Config is read from: the two differ only in `bridge_token`.
enum class ConfigSource { File, Argument };

// Reads a Config from a parsed document by the reading rules (unknown keys ignored,
// wrong types and repeated keys rejected, `null` only for `ffmpeg_path`).
std::expected<Config, std::string> config_from_json(const Json& doc, ConfigSource source);
std::expected<Config, std::string> config_from_text(std::string_view text, ConfigSource source);

// All six keys, in field order, `ffmpeg_path` as null when absent (what the page gets).
Json config_to_json(const Config& cfg);

// The exact text of config.json: the four file keys, pretty-printed, no final newline.
std::string config_file_text(const Config& cfg);

// Creates the configuration directory (errors ignored) and returns config.json in it.
std::expected<std::filesystem::path, std::string> config_path(App& app);

// The start-up load, silent on every failure.
Config load_config(App& app);

// Writes the file atomically, then the secrets; "Schreiben fehlgeschlagen: {}".
std::expected<void, std::string> save_config(App& app, const Config& cfg);

inline constexpr std::string_view kBridgeTokenAccount = "bridge_token";
inline constexpr std::string_view kAdminPinAccount = "admin_pin";

}  // namespace quorvel
