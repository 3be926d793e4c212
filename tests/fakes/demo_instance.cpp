#include "demo_instance.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quorvel::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kDiskSpace = 105;  // GB the models fill (the page's ETA counts on 105)

Answer json_answer(int status, const Json& body) { return Answer{.status = status, .body = body.dump()}; }

double seconds_between(DemoInstance::Clock::time_point from, DemoInstance::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

DemoInstance::DemoInstance(std::string ingest_url, std::chrono::seconds boot_time)
    : ingest_url_(std::move(ingest_url)), boot_time_(boot_time) {}

DemoInstance::State DemoInstance::state_at(Clock::time_point now) const {
  if (!boot_started_) return State::off;
  // The boundary counts as ready: with a 60 s boot, 59 s is still starting and 60 s is ready.
  return now - *boot_started_ >= boot_time_ ? State::ready : State::starting;
}

// Any state but off must come from `state_at` under the same lock, since the boot time is
// dereferenced below without another check.
std::string DemoInstance::status_body(State state, Clock::time_point now) const {
  if (state == State::off) return Json{{"state", "off"}}.dump();
  const double elapsed = seconds_between(*boot_started_, now);
  // Clamping keeps the disk full after the boot. At 15 s of 60 the share is 0.25, and 26.25 GB is
  // rounded to 26.3.
  const double share = std::clamp(elapsed / static_cast<double>(boot_time_.count()), 0.0, 1.0);
  // Loads move a little from one reading to the next, as a machine's do.
  const double wobble = std::sin(elapsed / 3.0);
  Json progress{
      {"disk_usage", std::round(kDiskSpace * share * 10) / 10},
      {"disk_space", kDiskSpace},
      {"cpu_util", std::round(state == State::ready ? 30 + 5 * wobble : 45 + 20 * wobble)},
      {"gpu_util", std::round(state == State::ready ? 60 + 8 * wobble : 5 + 4 * wobble)},
      {"inet_down", state == State::ready ? 2.5 : 1800.0},
      {"status_msg", state == State::ready ? "running" : "loading"},
      {"start_date", std::floor(std::chrono::duration<double>(boot_started_->time_since_epoch()).count())}};
  Json body{{"state", state == State::ready ? "ready" : "starting"}, {"instance_id", 31337}, {"gpu", "RTX 4090"}};
  if (state == State::starting) body["detail"] = "Lade Modelle (Demo)";
  body["progress"] = std::move(progress);
  return body.dump();
}

std::optional<Answer> DemoInstance::answer(std::string_view method, std::string_view path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  State state = state_at(now);
  if (path == "/api/start" && method == "POST") {
    if (state != State::off) return json_answer(409, {{"detail", "Instance läuft bereits"}});
    boot_started_ = now;
    return json_answer(200, {{"ok", true}});
  }
  if (path == "/api/stop" && method == "POST") {
    boot_started_.reset();
    return json_answer(200, {{"ok", true}});
  }
  if (path == "/api/instance-info" && method == "GET") {
    // The bridge's first question starts the instance, so that the demo streams with
    // one click; after that only "Starten" does, or "Stoppen" would be undone by the
    // next poll of a bridge still connected.
    if (state == State::off && !bridge_has_asked_) {
      boot_started_ = now;
      state = State::starting;
    }
    bridge_has_asked_ = true;
    if (state == State::ready) return json_answer(200, {{"state", "ready"}, {"rtmp_url", ingest_url_}});
    return json_answer(200, {{"state", state == State::off ? "off" : "starting"}});
  }
  if (path == "/api/status" && method == "GET") return Answer{.body = status_body(state, now)};
  return std::nullopt;
}

}  // namespace quorvel::test
