#pragma once
// What a page that loads late (the first load after set-up, or any reload) needs in
// order to show what a page present from the start would show: the last
// "status-changed" payload, the newest log lines, as many as the page keeps, the
// latest payload of each interruption (the strip counts today's), the ingest's rate of
// the last half hour ("rate-history": the strip draws it), and which secrets
// the credential store gave late ("secrets-loaded": the page fetches
// them; a page that missed it would keep showing their fields empty).
// Both window shells record every event here, on their main thread, in delivery order,
// and hand the replay to each page that has finished loading before any newer event.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvel {

// The body of the one function that hands a live event to the page's listeners; the
// shells call it with the arguments `event` (its name) and `payload` (its JSON text).
// The same body for every event: a script text of its own per event is compiled and
// kept by the web process (about 4 KB each, growing it all through a long event).
inline constexpr const char* kDispatchFunction =
    "if (window.__quorvelDispatch) window.__quorvelDispatch(event, JSON.parse(payload));";

// The script that hands one event to the page's listeners (the replay: once per load).
inline std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__quorvelDispatch&&window.__quorvelDispatch(\"";
  script.append(event);  // event names are plain identifiers of this application
  script.append("\",");
  script.append(payload_json);
  script.append(")");
  return script;
}

class EventReplay {
 public:
  // The page's log keeps the newest 200 lines.
  static constexpr std::size_t kLogLines = 200;

  // `at`: when the event was delivered, the time the page gives a live rate reading.
  void record(std::string_view event, const std::string& payload_json,
              std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    if (event == "relay-meter") {
      record_rate(payload_json, at);
    } else if (event == "status-changed") {
      status_ = payload_json;
    } else if (event == "log-line") {
      log_.push_back(payload_json);
      if (log_.size() > kLogLines) log_.pop_front();
    } else if (event == "interruption") {
      record_interruption(payload_json);
    } else if (event == "secrets-loaded") {
      // One payload per late answer, each naming its accounts: at most a few.
      if (std::find(secrets_loaded_.begin(), secrets_loaded_.end(), payload_json) == secrets_loaded_.end()) {
        secrets_loaded_.push_back(payload_json);
      }
    }
  }

  // One script: the log lines in their order, then the status, then the secrets the
  // store gave late. Empty when there is nothing to hand over.
  std::string script() const {
    std::string script;
    for (const std::string& line : log_) script += dispatch_script("log-line", line) + ";\n";
    if (status_) script += dispatch_script("status-changed", *status_) + ";\n";
    for (const auto& [id, payload] : interruptions_) script += dispatch_script("interruption", payload) + ";\n";
    if (!rates_.empty()) {
      Json samples = Json::array();
      for (const auto& [ms, bps] : rates_) samples.push_back(Json::array({ms, bps}));
      script += dispatch_script("rate-history", Json{{"samples", std::move(samples)}}.dump()) + ";\n";
    }
    for (const std::string& accounts : secrets_loaded_) script += dispatch_script("secrets-loaded", accounts) + ";\n";
    return script;
  }

  std::size_t log_lines() const { return log_.size(); }

  // The most interruptions a reloaded page gets, the newest (a long run of a flaky
  // link must not grow the replay without end).
  static constexpr std::size_t kInterruptions = 500;
  // The strip's span; the meter reports every 2 s, so about 900 samples.
  static constexpr std::chrono::minutes kRateWindow{30};
  static constexpr std::size_t kRateSamples = 2000;

 private:
  // The payload's "id" is its key: the end replaces the start.
  void record_interruption(const std::string& payload_json) {
    auto payload = parse_json_strict(payload_json);
    if (!payload || !payload->is_object() || !(*payload)["id"].is_number_integer()) return;
    interruptions_[(*payload)["id"].get<long>()] = payload_json;
    if (interruptions_.size() > kInterruptions) interruptions_.erase(interruptions_.begin());
  }

  // One sample per reading: ms since the epoch and what the ingest acknowledged, bit/s.
  void record_rate(const std::string& payload_json, std::chrono::system_clock::time_point at) {
    auto payload = parse_json_strict(payload_json);
    if (!payload || !payload->is_object() || !(*payload)["ingest_bps"].is_number_unsigned()) return;
    const auto ms = [](std::chrono::system_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    rates_.emplace_back(ms(at), (*payload)["ingest_bps"].get<std::uint64_t>());
    const auto oldest = ms(at - kRateWindow);
    while (!rates_.empty() && (rates_.front().first < oldest || rates_.size() > kRateSamples)) rates_.pop_front();
  }

  std::optional<std::string> status_;
  std::deque<std::string> log_;
  std::vector<std::string> secrets_loaded_;
  std::map<long, std::string> interruptions_;
  std::deque<std::pair<long long, std::uint64_t>> rates_;
};

}  // namespace quorvel
