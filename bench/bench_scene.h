#pragma once
// What the window and relay benchmarks set up alike: a home of their own (settings,
// cache, runtime directory, keyring) and the media path of a live event — "OBS" (a
// synthetic source) on a local nginx-rtmp and a second nginx-rtmp as the ingest.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "json_lines_child.h"
#include "media.h"
#include "private_keyring.h"
#include "test_support.h"

namespace quorvel::bench {

// A private keyring, a temporary home and the XDG directories inside it, for as long
// as it lives. Declare it before anything that starts the application.
class PrivateHome {
 public:
  PrivateHome() : runtime_(make_runtime(dir_.path())), env_(environment(dir_.path())) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static std::filesystem::path make_runtime(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    return home / "runtime";
  }
  static test::ScopedEnv environment(const std::filesystem::path& home) {
    return test::ScopedEnv{{"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                           {"HOME", home.string()},
                           {"TMPDIR", home.string()}};
  }
  test::PrivateKeyring keyring_;
  test::TempDir dir_;
  std::filesystem::path runtime_;
  test::ScopedEnv env_;
};

// Starts both servers and the source on `local`'s "obs" key; an error text, or empty
// once the source can be read.
inline std::string start_media(const std::filesystem::path& dir, test::RtmpServer& local, test::RtmpServer& remote,
                               std::unique_ptr<test::SyntheticPublisher>& source) {
  for (auto* server : {&local, &remote}) {
    if (auto error = server->start(); !error.empty()) return error;
  }
  source = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
  if (!test::probe_until(dir, local.url("obs"), std::chrono::seconds(30))) return "the synthetic source did not start";
  return {};
}

// Runs a function body in the window's page (its test build's stdin channel); the
// value, or nothing when the call failed.
inline std::optional<Json> eval(test::JsonLinesChild& app, const std::string& body) {
  auto reply = app.request({{"eval", body}}, std::chrono::seconds(30));
  if (!reply || (*reply)["ok"] != true) return std::nullopt;
  return (*reply)["value"];
}

// Whether `condition` (a function body) turns true in the page within `limit`, asked
// every `poll`.
inline bool eventually_true(test::JsonLinesChild& app, const std::string& condition, std::chrono::seconds limit,
                            std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = eval(app, condition); v && *v == true) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

}  // namespace quorvel::bench
