#pragma once
// The application from outside, as an operator runs it at an event: quorvel-headless
// (the whole core, with its own RTMP server on port 1935 and the application's tick),
// "OBS" publishing to that server at a constant rate and publishing again by itself
// when the server went away (as OBS reconnects), a second nginx-rtmp as the ingest,
// recording what it gets, and the dashboard double naming that ingest. All of it in a
// private network (the port is the scene's own; faults stay inside it).
//
// A sampler reads, every 100 ms, the size of the ingest's record (the ingest's own view
// of what arrives) and the status card as the core's events draw it: the truth beside
// what the card said. The judging helpers below turn the samples into the figures of
// bench/continuity and the fault table's checks.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_double.h"
#include "json_lines_child.h"
#include "media.h"
#include "platform/stop.h"
#include "private_keyring.h"
#include "private_network.h"
#include "processes.h"
#include "test_support.h"

namespace quorvel::test {

using SceneClock = std::chrono::steady_clock;

inline double seconds_between(SceneClock::time_point a, SceneClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The status card as the page draws it from "status-changed", "relay-meter" and
// "relay-cause".
struct Card {
  std::string status = "stopped";
  std::string message;
  std::string meter;          // the last "relay-meter" state; empty before the first
  std::string cause = "none";  // the last "relay-cause" link
  bool cause_events = false;   // whether the core emits "relay-cause" at all

  void apply(const Json& line) {
    if (!line.contains("event")) return;
    const Json& p = line["payload"];
    if (line["event"] == "status-changed") {
      status = p.value("state", "");
      message = p.value("message", "");
    } else if (line["event"] == "relay-meter") {
      meter = p.value("state", "");
    } else if (line["event"] == "relay-cause") {
      cause = p.value("link", "none");
      cause_events = true;
    }
  }
  // The card says the ingest takes the stream: streaming, and the meter shows data
  // taken (green "flowing" or amber "lagging"); streaming before any reading counts,
  // as the page shows "Stream aktiv" then.
  bool delivering() const {
    return status == "streaming" && (meter.empty() || meter == "flowing" || meter == "lagging");
  }
  // The link the card blames, empty when it names none. A core without "relay-cause"
  // names one only through the status: "Warte auf Vast.ai..." blames the instance.
  std::string named_cause() const {
    if (cause_events) return cause == "none" ? "" : cause;
    return status == "polling" && message == "Warte auf Vast.ai..." ? "instance" : "";
  }
};

struct Sample {
  SceneClock::time_point at;
  std::uintmax_t ingest_bytes = 0;
  Card card;
};

// "OBS": the constant-rate publisher on the core's server, started again 1 s after it
// ended (OBS retries a lost server by itself), except while it is away.
class ObsKeeper {
 public:
  explicit ObsKeeper(std::string url) : url_(std::move(url)) {}
  void start() {
    {
      std::lock_guard lock(mutex_);
      away_ = false;
      publisher_ = std::make_unique<SyntheticPublisher>(url_, PublishRate::Constant);
    }
    thread_ = JoiningThread([this](StopToken stop) {
      std::optional<SceneClock::time_point> ended;
      while (stop.sleep_for(std::chrono::milliseconds(100))) {
        std::lock_guard lock(mutex_);
        if (away_ || (publisher_ && publisher_->running())) {
          ended.reset();
          continue;
        }
        if (!ended) ended = SceneClock::now();
        if (SceneClock::now() - *ended >= std::chrono::seconds(1)) {
          publisher_ = std::make_unique<SyntheticPublisher>(url_, PublishRate::Constant);
          ended.reset();
        }
      }
    });
  }
  void away() {
    std::lock_guard lock(mutex_);
    away_ = true;
    publisher_.reset();
  }
  void back() {
    std::lock_guard lock(mutex_);
    away_ = false;
    publisher_ = std::make_unique<SyntheticPublisher>(url_, PublishRate::Constant);
  }
  ~ObsKeeper() {
    thread_ = JoiningThread();
    std::lock_guard lock(mutex_);
    publisher_.reset();
  }

 private:
  std::string url_;
  std::mutex mutex_;
  bool away_ = true;
  std::unique_ptr<SyntheticPublisher> publisher_;
  JoiningThread thread_;  // last: it uses the members above
};

struct SceneOptions {
  std::string headless;                  // the core's program
  std::string ffmpeg_path = "/usr/bin/ffmpeg";
  bool ingest_on_local_server = false;  // the ingest is another key on the core's own server
};

// What a server's kernel has taken on the connections to its `port` (ss reads the server
// side's tcp_info): the largest bytes_received among them, 0 when none.
inline std::uint64_t server_side_received(int port) {
  auto p = Process::spawn("/usr/bin/ss", {"-tinH", "state", "established", "sport", "=", ":" + std::to_string(port)},
                          {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
  std::uint64_t most = 0;
  if (!p) return most;
  std::string text;
  const int fd = p->take_stdout();
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  (void)p->wait();
  constexpr std::string_view key = "bytes_received:";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    most = std::max<std::uint64_t>(most, std::strtoull(text.c_str() + at + key.size(), nullptr, 10));
  }
  return most;
}

class RelayScene {
 public:
  static constexpr int kLocalPort = 1935;

  RelayScene() = default;
  RelayScene(const RelayScene&) = delete;
  RelayScene& operator=(const RelayScene&) = delete;
  ~RelayScene() {
    sampler_ = JoiningThread();
    obs_.reset();
    core_.reset();
  }

  // Empty once the core runs with its server listening, OBS publishes and the dashboard
  // says ready; else what failed.
  std::string start(SceneOptions options) {
    options_ = std::move(options);
    if (!net_.error().empty()) return net_.error();
    if (auto error = ingest_.start(); !error.empty()) return error;
    dash_.emplace();
    dash_port_ = dash_->port();
    script_ready();
    core_ = std::make_unique<JsonLinesChild>(options_.headless, std::vector<std::string>{});
    if (!eventually([] { return port_open(kLocalPort); }, std::chrono::seconds(20))) {
      return "the core's RTMP server did not listen on 1935\n" + core_->stderr_tail();
    }
    const Json cfg = {{"local_rtmp", local_url("obs")}, {"dashboard_url", dash_->base_url()},
                      {"pipeline_url", "http://127.0.0.1:1"}, {"bridge_token", "continuity"},
                      {"admin_pin", ""}, {"ffmpeg_path", options_.ffmpeg_path}};
    auto saved = core_->request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
    if (!saved || (*saved)["ok"] != true) return "save_config: " + (saved ? saved->dump() : std::string("no reply"));
    obs_ = std::make_unique<ObsKeeper>(local_url("obs"));
    obs_->start();
    if (!probe_until(dir_.path(), local_url("obs"), std::chrono::seconds(30))) return "OBS did not publish";
    return {};
  }

  std::string local_url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(kLocalPort) + "/live/" + key;
  }
  std::string ingest_url() const {
    return options_.ingest_on_local_server ? local_url("ingest") : ingest_.url("ingest");
  }
  int ingest_port() const { return ingest_.port(); }
  std::filesystem::path ingest_record() const { return records_ / "ingest.flv"; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  JsonLinesChild& core() { return *core_; }

  // The bridge started, and from now on sampled every 100 ms.
  bool start_bridge() {
    auto reply = core_->request({{"cmd", "start_bridge"}});
    if (!reply || (*reply)["ok"] != true) return false;
    sampler_ = JoiningThread([this](StopToken stop) { sample_until(stop); });
    return true;
  }
  void stop_bridge() {
    core_->request({{"cmd", "stop_bridge"}});
    core_->wait_for(
        [](const Json& l) { return l.contains("event") && l["event"] == "log-line" && l["payload"]["msg"] == "Bridge beendet"; },
        std::chrono::seconds(30));
    sampler_ = JoiningThread();
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // Log lines of the core starting with `prefix`, from line `from` on.
  size_t count_log(std::string_view prefix, size_t from = 0) const {
    const auto lines = core_->lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      const Json& l = lines[i];
      if (l.contains("event") && l["event"] == "log-line" &&
          l["payload"]["msg"].get<std::string>().starts_with(prefix)) {
        ++n;
      }
    }
    return n;
  }
  size_t line_count() const { return core_->lines().size(); }
  // The lag_s of the core's last "relay-meter" event that saw the ingest take the stream
  // (flowing or lagging: the others carry no lag); nullopt before the first.
  std::optional<double> last_meter_lag() const {
    const auto lines = core_->lines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
      if (!l->contains("event") || (*l)["event"] != "relay-meter") continue;
      const Json& p = (*l)["payload"];
      if (p.value("state", "") == "flowing" || p.value("state", "") == "lagging") return p.value("lag_s", 0.0);
    }
    return std::nullopt;
  }
  // The core's events from line `from` on, one per line, with seconds since `zero`.
  std::string timeline(size_t from, SceneClock::time_point zero) const {
    std::lock_guard lock(mutex_);
    std::string out;
    const auto lines = core_->lines();
    for (size_t i = from; i < lines.size() && i < stamps_.size(); ++i) {
      const Json& l = lines[i];
      if (!l.contains("event") || l["event"] == "vastai-progress") continue;
      char at[32];
      std::snprintf(at, sizeof at, "%+8.2f s  ", seconds_between(zero, stamps_[i]));
      out += at + l["event"].get<std::string>() + " " + dump_compact(l["payload"]) + "\n";
    }
    return out;
  }

  // --- the faults ---
  void obs_away() { obs_->away(); }
  // OBS started again; returns when the core's server has taken 16 KiB on one
  // connection (OBS publishes again: a player of the server sends it far less), or
  // after 10 s.
  SceneClock::time_point obs_back() {
    obs_->back();
    eventually([] { return server_side_received(kLocalPort) >= 16 * 1024; }, std::chrono::seconds(10));
    return SceneClock::now();
  }
  void kill_ingest() { ingest_.stop(); }
  std::string restart_ingest() { return ingest_.start(); }
  void freeze_ingest(bool frozen) { ::kill(ingest_.pid(), frozen ? SIGSTOP : SIGCONT); }
  void dashboard_answers(Answer answer) { dash_->script("/api/instance-info", std::move(answer)); }
  void dashboard_ready() { script_ready(); }
  // Nobody listens on the dashboard's port (connections are refused) until back.
  void dashboard_refuses() { dash_.reset(); }
  void dashboard_back() {
    DoubleOptions same_port;
    same_port.port = dash_port_;
    dash_.emplace(std::move(same_port));
    script_ready();
  }
  // The core's RTMP server killed, every process of it, as a crash or the OOM killer
  // would: the core gets no word of it.
  int kill_local_server() {
    int killed = 0;
    for (const auto& master : children_of(core_->pid(), "nginx")) {
      for (const auto& worker : children_of(master.pid)) killed += ::kill(worker.pid, SIGKILL) == 0 ? 1 : 0;
      killed += ::kill(master.pid, SIGKILL) == 0 ? 1 : 0;
    }
    return killed;
  }

 private:
  void script_ready() {
    dash_->script("/api/instance-info", Answer{.body = R"({"state":"ready","rtmp_url":")" + ingest_url() + "\"}"});
  }
  void sample_until(StopToken stop) {
    Card card;
    size_t folded = 0;
    do {
      const auto lines = core_->lines();
      const auto now = SceneClock::now();
      std::error_code ec;
      const auto size = std::filesystem::file_size(ingest_record(), ec);
      std::lock_guard lock(mutex_);
      for (; folded < lines.size(); ++folded) {
        card.apply(lines[folded]);
        stamps_.push_back(now);
      }
      samples_.push_back({now, ec ? 0 : size, card});
    } while (stop.sleep_for(std::chrono::milliseconds(100)));
  }

  // First: everything below lives in this network.
  PrivateNetwork net_;
  PrivateKeyring keyring_;
  TempDir dir_;
  ScopedEnv env_{{"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                 {"TMPDIR", dir_.path().string()},
                 {"HOME", dir_.path().string()}};
  std::filesystem::path records_ = dir_.path() / "records";
  RtmpServer ingest_{dir_.path() / "ingest", free_port(), RtmpServerOptions{.record_to = records_}};
  SceneOptions options_;
  std::optional<DashboardDouble> dash_;
  int dash_port_ = 0;
  std::unique_ptr<JsonLinesChild> core_;
  std::unique_ptr<ObsKeeper> obs_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::vector<SceneClock::time_point> stamps_;  // when each of the core's lines was first seen
  JoiningThread sampler_;                       // last: it uses the members above
};

// --- judging the samples ---

// Whether the ingest's record grew during the `window` before sample `i`.
inline bool grew_within(const std::vector<Sample>& s, size_t i, SceneClock::duration window) {
  for (size_t j = i; j-- > 0;) {
    if (s[i].at - s[j].at > window) return s[j].ingest_bytes < s[i].ingest_bytes;
  }
  return !s.empty() && s.front().ingest_bytes < s[i].ingest_bytes;
}

// Whether the stream arrived (the record grew within 0.3 s: a 30 fps stream writes every
// 33 ms) at every sample of the `window` up to sample `i`.
inline bool arriving_throughout(const std::vector<Sample>& s, size_t i, SceneClock::duration window) {
  using namespace std::chrono_literals;
  if (s[i].at - s.front().at < window) return false;
  for (size_t j = i; j > 0 && s[i].at - s[j].at <= window; --j) {
    if (!grew_within(s, j, 300ms)) return false;
  }
  return true;
}

// The record's size at the first sample at or after `t`; nullopt past the last one.
inline std::optional<std::uintmax_t> bytes_at(const std::vector<Sample>& s, SceneClock::time_point t) {
  auto it = std::lower_bound(s.begin(), s.end(), t, [](const Sample& x, SceneClock::time_point v) { return x.at < v; });
  if (it == s.end()) return std::nullopt;
  return it->ingest_bytes;
}

// The stream at the ingest: from `from` on, the first growth of the record that goes on
// for 3 s with at least 1 KiB in every second (a burst of an old connection's backlog,
// or a handshake, is not the stream). Seconds from `from` to the sample before that
// growth (0 when it never stopped); nullopt when never.
inline std::optional<double> stream_back_after(const std::vector<Sample>& s, SceneClock::time_point from) {
  using namespace std::chrono_literals;
  constexpr std::uintmax_t kPerSecond = 1024;
  for (size_t j = 1; j < s.size(); ++j) {
    if (s[j].at < from || s[j].ingest_bytes <= s[j - 1].ingest_bytes) continue;
    const auto t0 = s[j - 1].at;
    bool sustained = true;
    for (int slot = 0; slot < 3 && sustained; ++slot) {
      const auto a = bytes_at(s, t0 + std::chrono::seconds(slot));
      const auto b = bytes_at(s, t0 + std::chrono::seconds(slot + 1));
      if (!a || !b) return std::nullopt;  // the samples end before it can tell
      sustained = *b >= *a + kPerSecond;
    }
    if (sustained) return std::max(0.0, seconds_between(from, t0));
  }
  return std::nullopt;
}

// The stream back for good: like stream_back_after, but from the end of the last time
// of 1 s or more without data that ends after `from` (a fault can still cost the stream
// after its cause ended: a poll that times out late). 0 when the stream never stopped
// after `from`; nullopt while it has not come back.
inline std::optional<double> stream_back_for_good(const std::vector<Sample>& s, SceneClock::time_point from) {
  using namespace std::chrono_literals;
  std::optional<SceneClock::time_point> quiet_since;
  std::optional<SceneClock::time_point> last_gap_start;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].ingest_bytes > s[i - 1].ingest_bytes) {
      if (quiet_since && s[i].at - *quiet_since >= 1s && s[i].at > from) last_gap_start = quiet_since;
      quiet_since.reset();
    } else if (!quiet_since) {
      quiet_since = s[i - 1].at;
    }
  }
  if (quiet_since && s.back().at - *quiet_since >= 1s && s.back().at > from) return std::nullopt;  // in a gap now
  if (!last_gap_start) return stream_back_after(s, from);
  const auto after = stream_back_after(s, std::max(from, *last_gap_start));
  if (!after) return std::nullopt;
  return seconds_between(from, std::max(from, *last_gap_start)) + *after;
}

// The longest time in [a, b] in which the record did not grow.
inline double longest_gap(const std::vector<Sample>& s, SceneClock::time_point a, SceneClock::time_point b) {
  double longest = 0;
  std::optional<SceneClock::time_point> since;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].at < a || s[i].at > b) continue;
    if (s[i].ingest_bytes > s[i - 1].ingest_bytes) {
      since.reset();
    } else {
      if (!since) since = s[i - 1].at;
      longest = std::max(longest, seconds_between(*since, s[i].at));
    }
  }
  return longest;
}

// What a fault is, for judging the card.
struct FaultTruth {
  std::string link;  // the cause the card should name while it lasts ("" when any is fair)
  SceneClock::time_point start;
  SceneClock::time_point end;        // the cause's end
  std::optional<SceneClock::time_point> back;  // the stream at the ingest again
  bool slow = false;                 // the uplink takes less than the stream's rate
};

// The seconds in [from, to] (100 ms samples) in which the card said something untrue:
// - it said the ingest takes the stream while the ingest got nothing for 3 s;
// - it said the ingest does not take it while the stream had been arriving for 3 s;
// - from 3 s into the fault until the stream is back, it blamed another link than the
//   fault's;
// - on a slow uplink, from 10 s in to the fault's end, it showed green "flowing" (not
//   amber "lagging") while the ingest took less than 80 % of the stream's rate over the
//   last 10 s.
// `why`, when given, gets one line per untrue stretch ("+12.3 s … +14.1 s: reason",
// relative to the fault's start).
inline double untrue_seconds(const std::vector<Sample>& s, const FaultTruth& f, SceneClock::time_point from,
                             SceneClock::time_point to, std::vector<std::string>* why = nullptr) {
  using namespace std::chrono_literals;
  constexpr double kMinShare = 0.8;
  double untrue = 0;
  const auto blame_until = f.back.value_or(to);
  std::string stretch;  // the reason of the stretch under way
  std::string stretch_card;  // the card at its start, as "status/meter/cause"
  SceneClock::time_point stretch_from{};
  for (size_t i = 1; i < s.size(); ++i) {
    const auto t = s[i].at;
    if (t < from || t > to) continue;
    const Card& card = s[i].card;
    const char* wrong = nullptr;
    if (card.delivering() && !grew_within(s, i, 3s)) wrong = "says the ingest takes the stream; nothing arrives";
    if (!card.delivering() && arriving_throughout(s, i, 3s)) wrong = "says the ingest takes nothing; the stream arrives";
    const std::string named = card.named_cause();
    if (!f.link.empty() && t >= f.start + 3s && t <= blame_until && !named.empty() && named != f.link) {
      wrong = "blames another link";
    }
    if (f.slow && t >= f.start + 10s && t <= f.end && card.delivering() && card.meter != "lagging") {
      size_t j = i;
      while (j > 0 && t - s[j].at < 10s) --j;
      const double got = static_cast<double>(s[i].ingest_bytes - s[j].ingest_bytes) * 8;
      const double span = seconds_between(s[j].at, t);
      if (span > 9 && got / span < kMinShare * static_cast<double>(kConstantRateBps)) {
        wrong = "green while the ingest takes under 80 % of the stream";
      }
    }
    if (wrong) untrue += seconds_between(s[i - 1].at, t);
    const std::string reason = wrong ? wrong : "";
    if (why && reason != stretch) {
      if (!stretch.empty()) {
        char line[64];
        std::snprintf(line, sizeof line, "%+7.1f s … %+7.1f s: ", seconds_between(f.start, stretch_from),
                      seconds_between(f.start, t));
        why->push_back(line + stretch + " (card: " + stretch_card + ")");
      }
      stretch = reason;
      stretch_card = card.status + " \"" + card.message + "\" / meter " + (card.meter.empty() ? "-" : card.meter) +
                     " / cause " + (card.named_cause().empty() ? "-" : card.named_cause());
      stretch_from = t;
    }
  }
  return untrue;
}

}  // namespace quorvel::test
