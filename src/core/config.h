#pragma once
// The operator's settings: four in config.json, two secrets in the credential store.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.h"
#include "platform/json.h"
#include "platform/stop.h"

namespace quorvel {

class App;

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

inline constexpr std::string_view kBridgeTokenAccount = "bridge_token";
inline constexpr std::string_view kAdminPinAccount = "admin_pin";

// The secrets that this run has not yet shown to the page: the start-up read was not
// answered (timed out, locked, refused), so the page got them empty, and the page has
// not since fetched a value the store gave late. For them an empty value in a save
// means "unknown", not "delete": the stored entry stays. A secret leaves this set once
// a `get_config` reply carries its value (`config_for_page`), once the store answers
// late that it has no entry, or once a save stores a new value.
struct UnreadSecrets {
  bool bridge_token = false;
  bool admin_pin = false;
  bool& operator[](std::string_view account) { return account == kAdminPinAccount ? admin_pin : bridge_token; }
  bool any() const { return bridge_token || admin_pin; }
  bool operator==(const UnreadSecrets&) const = default;
};

struct LoadedConfig {
  Config config;
  UnreadSecrets unread;
};

// The start-up load, silent on every failure.
LoadedConfig load_settings(App& app);
Config load_config(App& app);  // load_settings(app).config

// Writes the file atomically, then the secrets; "Schreiben fehlgeschlagen: {}". An
// empty value of an unread secret leaves its entry alone and says so in the log.
std::expected<void, std::string> save_config(App& app, const Config& cfg);

// After a start-up read of `account` that ran out of time: waits (until `stop`) for
// the store's late answer and hands it to the settings on the runtime's ordered lane,
// so that it cannot cross a save. Does nothing for a store that keeps no late query.
void await_late_secret(App& app, std::string_view account, StopToken stop);

// Takes a late answer of the credential store for `account` into the settings, if that
// secret is still unread, and tells the page ("secrets-loaded" with the accounts).
void take_late_secret(App& app, std::string_view account, const CredentialRead& answer);

// The settings as `get_config` hands them to the page; the secrets the reply carries
// count as shown from then on.
Config config_for_page(App& app);

}  // namespace quorvel
