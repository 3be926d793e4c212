#include "platform/child_record.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/json.h"

namespace quorvel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a launch waits for ended processes to be gone (their sockets, port 1935
// among them, are released as they exit).
constexpr auto kEndWait = 2000ms;

std::string to_text(const std::vector<ProcessIdentity>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back({{"pid", e.pid}, {"start", e.start_time}, {"path", e.path}});
  return dump_compact(list);
}

}  // namespace

ChildRecord::ChildRecord(std::optional<fs::path> file) : file_(std::move(file)) {}

std::vector<ProcessIdentity> ChildRecord::load() const {
  std::vector<ProcessIdentity> out;
  if (!file_) return out;
  auto text = read_file(*file_);
  if (!text) return out;
  auto list = parse_json_strict(*text);
  if (!list || !list->is_array()) return out;  // damaged: nothing it says is trusted
  for (const Json& e : *list) {
    if (!e.is_object() || !e.contains("pid") || !e["pid"].is_number_integer() || !e.contains("start") ||
        !e["start"].is_number_unsigned() || !e.contains("path") || !e["path"].is_string()) {
      continue;
    }
    const auto pid = e["pid"].get<long long>();
    if (pid <= 1 || pid > 0x7fffffff) continue;  // never 0, 1 or a group's negative id
    out.push_back({.pid = static_cast<pid_t>(pid), .start_time = e["start"].get<std::uint64_t>(),
                   .path = e["path"].get<std::string>()});
  }
  return out;
}

void ChildRecord::save() const {
  if (!file_) return;
  (void)write_file_atomic(*file_, to_text(entries_));
}

void ChildRecord::add(pid_t pid) {
  if (!file_) return;
  auto identity = identify_process(pid);
  if (!identity) return;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const ProcessIdentity& e) { return e.pid == pid; });
  entries_.push_back(std::move(*identity));
  save();
}

void ChildRecord::remove(pid_t pid) {
  if (!file_) return;
  std::lock_guard lock(mutex_);
  if (std::erase_if(entries_, [&](const ProcessIdentity& e) { return e.pid == pid; }) > 0) save();
}

ChildRecord::Outcome ChildRecord::end_left_over() {
  Outcome outcome;
  std::lock_guard lock(mutex_);
  for (const ProcessIdentity& recorded : load()) {
    if (identify_process(recorded.pid) != recorded) {
      outcome.stale.push_back(recorded);
      continue;
    }
    // It led a group of its own (the servers, a forwarder's wrapper): what it forked goes too.
    if (::getpgid(recorded.pid) == recorded.pid) {
      (void)::killpg(recorded.pid, SIGKILL);
    } else {
      (void)::kill(recorded.pid, SIGKILL);
    }
    outcome.ended.push_back(recorded);
  }
  const auto until = std::chrono::steady_clock::now() + kEndWait;
  for (const ProcessIdentity& ended : outcome.ended) {
    // Not our child: its new parent reaps it; until then it is a zombie, which
    // identify_process no longer counts.
    while (identify_process(ended.pid) == ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  entries_.clear();
  if (file_) {
    std::error_code ec;
    if (fs::exists(*file_, ec)) save();
  }
  return outcome;
}

}  // namespace quorvel
