#include "test_support.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quorvel::test {
namespace fs = std::filesystem;

// The hook is copied under the lock but runs without it, so it can block or call events() while
// other threads go on recording. The event joins the list only after the hook returns. Since this
// is noexcept, a throwing hook ends the process.
void RecordingShell::emit(std::string_view event, const Json& payload) noexcept {
  RecordedEvent recorded{std::string(event), payload};
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_emit_;
  }
  if (hook) hook(recorded);
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }
  cv_.notify_all();
}

void RecordingShell::set_before_emit(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard lock(mutex_);
  before_emit_ = std::move(hook);
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingShell::log_messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.name != "log-line") continue;
    if (!level.empty() && e.payload.at("level") != level) continue;
    out.push_back(e.payload.at("msg").get<std::string>());
  }
  return out;
}

// The predicate runs with mutex_ held, so it must look only at its argument; calling events() from
// it would lock the mutex twice. Events already recorded count too, so a wait for a repeat needs
// clear() first or a predicate that counts.
bool RecordingShell::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void RecordingShell::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::read(
    std::string_view account) {
  std::lock_guard lock(mutex_);
  if (read_error) return std::unexpected(*read_error);
  auto it = entries.find(account);
  // An unknown account is a success holding no value, distinct from the error above.
  if (it == entries.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::write(std::string_view account,
                                                              std::string_view value) {
  std::lock_guard lock(mutex_);
  if (write_error) return std::unexpected(*write_error);
  // Counts successful writes, deletions included; a write refused by write_error is not counted.
  ++writes;
  // An empty value deletes the entry, and deleting an absent one still succeeds.
  if (value.empty()) {
    if (auto it = entries.find(account); it != entries.end()) entries.erase(it);
  } else {
    entries.insert_or_assign(std::string(account), std::string(value));
  }
  return {};
}

CredentialRead LateCredentialStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  // Only accounts marked here can wait in late_answer(); the mark is never removed.
  waiting_.insert(std::string(account));
  return std::unexpected(std::string("Zeitüberschreitung beim Schlüsselbund"));
}

std::expected<void, std::string> LateCredentialStore::write(std::string_view account, std::string_view value) {
  return memory.write(account, value);
}

std::optional<CredentialRead> LateCredentialStore::late_answer(std::string_view account, StopToken stop) {
  // Created before the lock below, because the callback takes mutex_ itself. Its empty locked
  // block keeps the notification from falling between the waiter's check of the predicate and its
  // going to sleep, where it would be lost.
  StopCallback wake(stop, [this] {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  if (!waiting_.contains(account)) return std::nullopt;
  cv_.wait(lock, [&] { return answers_.contains(account) || stop.stop_requested(); });
  auto it = answers_.find(account);
  // A stored answer wins even if a stop was also requested. It stays in the map, so a later call
  // returns it at once.
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void LateCredentialStore::answer(std::string_view account, CredentialRead result) {
  {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::string(account), std::move(result));
  }
  cv_.notify_all();
}

TempDir::TempDir() {
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // False means the name already exists, so another number is tried; other failures throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only directories left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the entry, so a locked subdirectory is opened up before
    // it is listed.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TestApp::TestApp(std::chrono::milliseconds tick, std::optional<Config> initial)
    : shell(dir.path() / "config"), app(shell, credentials, tick) {
  // The shell's config path lies inside dir, which is declared first and therefore destroyed last.
  app.register_state(std::make_unique<AppState>(initial.value_or(Config::defaults())));
}

std::string describe(const RecordedEvent& e) {
  if (e.name == "vastai-progress") return "progress";
  if (e.name == "relay-cause") {
    return "cause " + e.payload.at("link").get<std::string>() + " " + e.payload.at("message").get<std::string>();
  }
  if (e.name == "relay-meter") {
    return "meter " + e.payload.at("state").get<std::string>() + " " + e.payload.at("message").get<std::string>();
  }
  if (e.name == "status-changed") {
    // at(): a missing key throws (and fails the test) where operator[] on a const
    // value would be undefined behaviour.
    std::string s = "status " + e.payload.at("state").get<std::string>() + " " +
                    e.payload.at("message").get<std::string>();
    if (const Json& url = e.payload.at("remote_rtmp"); !url.is_null()) s += " → " + url.get<std::string>();
    return s;
  }
  // Any other name is treated as a log line, so an event without "level" and "msg", such as
  // "attention", throws here.
  return e.payload.at("level").get<std::string>() + " " + e.payload.at("msg").get<std::string>();
}

size_t count_log(const std::vector<RecordedEvent>& events, std::string_view msg) {
  size_t n = 0;
  // The name is tested first, so at("msg") is not reached for events of other kinds.
  for (const auto& e : events) n += e.name == "log-line" && e.payload.at("msg") == msg ? 1 : 0;
  return n;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvel::test
