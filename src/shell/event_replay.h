#pragma once
// What a page that loads late (the first load after set-up, or any reload) needs in
// order to show what a page present from the start would show: the last
// "status-changed" payload and the newest log lines, as many as the page keeps.
// Both window shells record every event here, on their main thread, in delivery order,
// and hand the replay to each page that has finished loading before any newer event.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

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
    }
  }

  // One script: the log lines in their order, then the status. Empty when there is
  // nothing to hand over.
  std::string script() const {
    std::string script;
    for (const std::string& line : log_) script += dispatch_script("log-line", line) + ";\n";
    if (status_) script += dispatch_script("status-changed", *status_) + ";\n";
    return script;
  }

  std::size_t log_lines() const { return log_.size(); }

 private:
  std::optional<std::string> status_;
  std::deque<std::string> log_;
};

}  // namespace quorvel
