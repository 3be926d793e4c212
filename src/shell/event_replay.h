#pragma once
// What a page that loads late (the first load after set-up, or any reload) needs in
// order to show what a page present from the start would show: the last
// "status-changed" payload, the newest log lines, as many as the page keeps, the
// latest payload of each interruption (the strip counts today's), and which secrets
// the credential store gave late ("secrets-loaded": the page fetches
// them; a page that missed it would keep showing their fields empty).
// Both window shells record every event here, on their main thread, in delivery order,
// and hand the replay to each page that has finished loading before any newer event.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

  void record(std::string_view event, const std::string& payload_json) {
    if (event == "status-changed") {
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
    for (const std::string& accounts : secrets_loaded_) script += dispatch_script("secrets-loaded", accounts) + ";\n";
    return script;
  }

  std::size_t log_lines() const { return log_.size(); }

  // The most interruptions a reloaded page gets, the newest (a long run of a flaky
  // link must not grow the replay without end).
  static constexpr std::size_t kInterruptions = 500;

 private:
  // The payload's "id" is its key: the end replaces the start.
  void record_interruption(const std::string& payload_json) {
    auto payload = parse_json_strict(payload_json);
    if (!payload || !payload->is_object() || !(*payload)["id"].is_number_integer()) return;
    interruptions_[(*payload)["id"].get<long>()] = payload_json;
    if (interruptions_.size() > kInterruptions) interruptions_.erase(interruptions_.begin());
  }

  std::optional<std::string> status_;
  std::deque<std::string> log_;
  std::vector<std::string> secrets_loaded_;
  std::map<long, std::string> interruptions_;
};

}  // namespace quorvel
