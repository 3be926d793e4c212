#include "core/config.h"

#include <fmt/format.h>

#include <future>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/events.h"
#include "platform/files.h"

#ifndef QUORVEL_DEFAULT_DASHBOARD_URL
#error "QUORVEL_DEFAULT_DASHBOARD_URL is set by the build"
#endif
#ifndef QUORVEL_DEFAULT_PIPELINE_URL
#error "QUORVEL_DEFAULT_PIPELINE_URL is set by the build"
#endif

namespace quorvel {
namespace fs = std::filesystem;

std::string default_dashboard_url() { return QUORVEL_DEFAULT_DASHBOARD_URL; }
std::string default_pipeline_url() { return QUORVEL_DEFAULT_PIPELINE_URL; }

Config Config::defaults() {
  Config cfg;
  cfg.dashboard_url = default_dashboard_url();
  cfg.pipeline_url = default_pipeline_url();
  return cfg;
}

namespace {

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

enum class Presence { Required, Optional };

// Reads a string field: a missing optional key leaves `out` alone; anything but a
// string (null included) is an error.
std::expected<void, std::string> read_string(const Json& doc, std::string_view key,
                                             Presence presence, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (presence == Presence::Required) return std::unexpected(fmt::format("`{}` fehlt", key));
    return {};
  }
  if (!it->is_string()) {
    return std::unexpected(fmt::format("`{}`: string erwartet, {} gefunden", key, type_name(*it)));
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::expected<Config, std::string> config_from_json(const Json& doc, ConfigSource source) {
  if (!doc.is_object()) {
    return std::unexpected(fmt::format("JSON-Objekt erwartet, {} gefunden", type_name(doc)));
  }
  Config cfg;
  cfg.pipeline_url = default_pipeline_url();
  const Presence token = source == ConfigSource::Argument ? Presence::Required : Presence::Optional;
  for (auto [key, presence, field] :
       {std::tuple{"local_rtmp", Presence::Required, &cfg.local_rtmp},
        std::tuple{"dashboard_url", Presence::Required, &cfg.dashboard_url},
        std::tuple{"pipeline_url", Presence::Optional, &cfg.pipeline_url},
        std::tuple{"bridge_token", token, &cfg.bridge_token},
        std::tuple{"admin_pin", Presence::Optional, &cfg.admin_pin}}) {
    if (auto ok = read_string(doc, key, presence, *field); !ok) return std::unexpected(ok.error());
  }
  if (auto it = doc.find("ffmpeg_path"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(
          fmt::format("`ffmpeg_path`: string oder null erwartet, {} gefunden", type_name(*it)));
    }
    cfg.ffmpeg_path = it->get<std::string>();
  }
  return cfg;
}

std::expected<Config, std::string> config_from_text(std::string_view text, ConfigSource source) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return config_from_json(*doc, source);
}

Json config_to_json(const Config& cfg) {
  Json j = Json::object();
  j["local_rtmp"] = cfg.local_rtmp;
  j["dashboard_url"] = cfg.dashboard_url;
  j["pipeline_url"] = cfg.pipeline_url;
  j["bridge_token"] = cfg.bridge_token;
  j["admin_pin"] = cfg.admin_pin;
  j["ffmpeg_path"] = cfg.ffmpeg_path ? Json(*cfg.ffmpeg_path) : Json(nullptr);
  return j;
}

std::string config_file_text(const Config& cfg) {
  Json j = Json::object();
  j["local_rtmp"] = cfg.local_rtmp;
  j["dashboard_url"] = cfg.dashboard_url;
  j["pipeline_url"] = cfg.pipeline_url;
  j["ffmpeg_path"] = cfg.ffmpeg_path ? Json(*cfg.ffmpeg_path) : Json(nullptr);
  return dump_pretty(j);
}

std::expected<fs::path, std::string> config_path(App& app) {
  auto dir = app.shell().app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ignored;
  fs::create_directories(*dir, ignored);
  return *dir / "config.json";
}

namespace {

// Both secrets at once: each read may wait out its bound (a prompt nobody answers),
// and one such wait must not hold back the other's answer nor double the start-up.
std::pair<CredentialRead, CredentialRead> read_both_secrets(CredentialStore& store) {
  std::future<CredentialRead> token;
  try {
    token = std::async(std::launch::async, [&store] { return store.read(kBridgeTokenAccount); });
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
    CredentialRead first = store.read(kBridgeTokenAccount);
    return {std::move(first), store.read(kAdminPinAccount)};
  }
  CredentialRead pin = store.read(kAdminPinAccount);
  return {token.get(), std::move(pin)};
}

}  // namespace

LoadedConfig load_settings(App& app) {
  Config cfg = Config::defaults();
  bool file_had_secrets = false;
  auto path = config_path(app);
  if (path) {
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    if (!ec) {
      if (auto text = read_file(*path)) {
        if (auto decoded = config_from_text(*text, ConfigSource::File)) {
          cfg = std::move(*decoded);
          file_had_secrets = !cfg.bridge_token.empty() || !cfg.admin_pin.empty();
        }
      }
    }
  }
  // A stored entry wins over the file; a store that cannot answer leaves the values.
  CredentialStore& store = app.credentials();
  UnreadSecrets unread;
  bool store_answered = true;
  auto [token_read, pin_read] = read_both_secrets(store);
  for (auto [account, field, read] : {std::tuple{kBridgeTokenAccount, &cfg.bridge_token, &token_read},
                                      std::tuple{kAdminPinAccount, &cfg.admin_pin, &pin_read}}) {
    const CredentialRead& stored = *read;
    if (!stored) {
      // Locked or absent: its silence is not "no entry". Only a field the page will
      // show empty needs guarding; a value from the file is one the operator sees.
      store_answered = false;
      unread[account] = field->empty();
    } else if (stored->has_value()) {
      *field = **stored;
    }
  }
  if (file_had_secrets && store_answered && path) {
    // Move secrets out of an old six-key file. The file is rewritten only once both
    // secrets are safely stored, so a failure keeps them in the file for the next try.
    auto stored_token = store.write(kBridgeTokenAccount, cfg.bridge_token);
    auto stored_pin = store.write(kAdminPinAccount, cfg.admin_pin);
    if (stored_token && stored_pin) (void)write_file_atomic(*path, config_file_text(cfg));
  }
  // One wait per secret: a prompt left unanswered for one holds back no answer for the other.
  for (auto account : {kBridgeTokenAccount, kAdminPinAccount}) {
    if (!unread[account]) continue;
    app.runtime().spawn([&app, account](StopToken stop) { await_late_secret(app, account, stop); });
  }
  return {std::move(cfg), unread};
}

Config load_config(App& app) { return load_settings(app).config; }

namespace {

std::string_view secret_name(std::string_view account) {
  return account == kAdminPinAccount ? "Admin-PIN" : "Bridge-Token";
}

}  // namespace

std::expected<void, std::string> save_config(App& app, const Config& cfg) {
  auto path = config_path(app);
  if (!path) return std::unexpected(fmt::format("Schreiben fehlgeschlagen: {}", path.error()));
  if (auto written = write_file_atomic(*path, config_file_text(cfg)); !written) {
    return std::unexpected(fmt::format("Schreiben fehlgeschlagen: {}", written.error()));
  }
  CredentialStore& store = app.credentials();
  UnreadSecrets unread = app.state().unread_secrets.copy();
  const Config current = app.state().config.copy();
  Config saved = cfg;
  std::vector<std::string_view> kept;
  for (auto [account, value, known] :
       {std::tuple{kBridgeTokenAccount, &saved.bridge_token, &current.bridge_token},
        std::tuple{kAdminPinAccount, &saved.admin_pin, &current.admin_pin}}) {
    if (value->empty() && unread[account]) {
      // The page has not been shown this secret: its empty field is "unknown", not
      // "delete". A value the store gave late stays in memory too.
      *value = *known;
      kept.push_back(account);
      continue;
    }
    if (auto stored = store.write(account, *value); !stored) {
      return std::unexpected(fmt::format("Schreiben fehlgeschlagen: {}", stored.error()));
    }
    unread[account] = false;
  }
  app.state().unread_secrets.with([&](UnreadSecrets& current) { current = unread; });
  app.state().config.with([&](Config& current) { current = saved; });
  for (std::string_view account : kept) {
    emit_log(app, "warn",
             fmt::format("{}: Schlüsselbund beim Start nicht lesbar, ein gespeicherter Wert bleibt erhalten "
                         "(das leere Feld löscht ihn nicht). Ein neu eingegebener Wert ersetzt ihn.",
                         secret_name(account)));
  }
  return {};
}

void await_late_secret(App& app, std::string_view account, StopToken stop) {
  auto answer = app.credentials().late_answer(account, stop);
  if (!answer) return;
  app.runtime().enqueue([&app, account, answer = std::move(*answer)] { take_late_secret(app, account, answer); });
}

void take_late_secret(App& app, std::string_view account, const CredentialRead& answer) {
  if (!answer) {
    emit_log(app, "warn", fmt::format("{} nicht aus dem Schlüsselbund geladen: {}", secret_name(account), answer.error()));
    return;
  }
  if (!app.state().unread_secrets.copy()[account]) return;  // a save has stored a new value meanwhile
  if (!answer->has_value()) {
    // No entry: the empty field the page shows is the truth.
    app.state().unread_secrets.with([&](UnreadSecrets& unread) { unread[account] = false; });
    return;
  }
  // The secret stays unread until the page has fetched it: a save built from the
  // empty field before that (already queued behind this answer, or from a page that
  // reloaded meanwhile) must not delete it.
  app.state().config.with([&](Config& c) {
    (account == kAdminPinAccount ? c.admin_pin : c.bridge_token) = **answer;
  });
  emit_log(app, "info", fmt::format("{} aus dem Schlüsselbund geladen", secret_name(account)));
  app.shell().emit("secrets-loaded", Json::array({std::string(account)}));
}

Config config_for_page(App& app) {
  Config cfg = app.state().config.copy();
  // The page now has every secret this reply carries: from here on its empty field
  // is the operator's.
  app.state().unread_secrets.with([&](UnreadSecrets& unread) {
    if (!cfg.bridge_token.empty()) unread.bridge_token = false;
    if (!cfg.admin_pin.empty()) unread.admin_pin = false;
  });
  return cfg;
}

}  // namespace quorvel
