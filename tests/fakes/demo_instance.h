#pragma once
// The dashboard as the demo plays it: one GPU instance that stays off until the
// operator presses "Starten" (POST /api/start) or the bridge first asks for it (GET
// /api/instance-info); then it boots while its disk fills, and turns ready with the
// demo's ingest URL. "Stoppen" turns it off, and it stays off until "Starten": the
// bridge's later questions find it off.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard_double.h"

namespace quorvel::test {

class DemoInstance {
 public:
  using Clock = std::chrono::system_clock;
  explicit DemoInstance(std::string ingest_url, std::chrono::seconds boot_time = std::chrono::seconds(60));

  // The answer to one request at `now`; nullopt for what the dashboard does not serve.
  std::optional<Answer> answer(std::string_view method, std::string_view path, Clock::time_point now);

 private:
  enum class State { off, starting, ready };
  State state_at(Clock::time_point now) const;  // with the lock held
  std::string status_body(State state, Clock::time_point now) const;

  const std::string ingest_url_;
  const std::chrono::seconds boot_time_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> boot_started_;
  bool bridge_has_asked_ = false;
};

}  // namespace quorvel::test
