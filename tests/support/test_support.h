#pragma once
// Helpers shared by the C++ tests: a shell that records events, an in-memory
// credential store, and temporary directories.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "eventually.h"

namespace quorvel::test {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingShell final : public Shell {
 public:
  explicit RecordingShell(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

  void emit(std::string_view event, const Json& payload) noexcept override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return config_dir_;
  }
  // Recorded among the events as "notify" {"title","body"} and "attention" {}.
  void notify(std::string_view title, std::string_view body) noexcept override {
    emit("notify", Json{{"title", title}, {"body", body}});
  }
  void request_attention() noexcept override { emit("attention", Json::object()); }

  std::vector<RecordedEvent> events() const;
  // Log messages (payload "msg") in order, optionally only of one level.
  std::vector<std::string> log_messages(std::string_view level = {}) const;
  // Waits until `pred(events)` holds or the time-out passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();
  // Runs `hook` on the emitting thread before each event is recorded (a test can hold
  // a task at a chosen event); an empty function removes it.
  void set_before_emit(std::function<void(const RecordedEvent&)> hook);

 private:
  std::filesystem::path config_dir_;
  std::function<void(const RecordedEvent&)> before_emit_;  // under mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override;
  std::expected<void, std::string> write(std::string_view account, std::string_view value) override;

  std::map<std::string, std::string, std::less<>> entries;
  std::optional<std::string> read_error;   // every read fails with this text
  std::optional<std::string> write_error;  // every write fails with this text
  int writes = 0;

 private:
  std::mutex mutex_;
};

// A store whose reads all time out and answer later, when the test says so (as the
// Keychain does once a person has answered its access prompt). Writes go to `memory`.
class LateCredentialStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view account) override;
  std::expected<void, std::string> write(std::string_view account, std::string_view value) override;
  std::optional<CredentialRead> late_answer(std::string_view account, StopToken stop) override;
  // The late answer for `account`'s timed-out read.
  void answer(std::string_view account, CredentialRead result);

  MemoryCredentialStore memory;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> waiting_;
  std::map<std::string, CredentialRead, std::less<>> answers_;
};

// A fresh directory under the build's temporary area, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An App over a RecordingShell and a MemoryCredentialStore with its state registered.
struct TestApp {
  explicit TestApp(std::chrono::milliseconds tick = App::kDefaultTick,
                   std::optional<Config> initial = std::nullopt);
  TempDir dir;
  RecordingShell shell;
  MemoryCredentialStore credentials;
  App app;
};

// One line per event for comparing sequences: "status polling Warte auf Vast.ai...",
// "status streaming Stream aktiv → URL", "ok ffmpeg → URL", "progress",
// "meter connecting Verbinde mit dem Ingest...".
std::string describe(const RecordedEvent& e);

// How often the log line `msg` occurs among `events`.
size_t count_log(const std::vector<RecordedEvent>& events, std::string_view msg);

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

}  // namespace quorvel::test
