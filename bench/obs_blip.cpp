// obs-blip: what an OBS blip costs at the remote ingest, end to end. The core runs as
// quorvel-headless with the application's one-second tick and Debian's ffmpeg as the
// forwarder; a synthetic source ("OBS") publishes to a local nginx-rtmp; the ingest is
// a second nginx-rtmp. Both servers record what they get, appending, unbuffered, so a
// record file's growth shows when data arrives — the ingest's record is the reader on
// the remote ingest, the local one tells when the source publishes again.
//
//   obs-blip [--blips 10,10,10,3,25,60] [--headless PATH]
//
// Each run starts the bridge afresh (so every blip meets a forwarder that ran steadily,
// as during an event), lets the relay run, stops the source for the blip's length and
// starts it again. Measured: how long the ingest got no data (from its last growth to
// its first kilobyte after the gap), and how much of that lies after the source was
// back (its first kilobyte at the local server). `--headless` runs another build of the
// core, for a figure before a change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_scene.h"
#include "dashboard_double.h"
#include "json_lines_child.h"
#include "media.h"
#include "platform/stop.h"
#include "private_keyring.h"
#include "private_network.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uintmax_t kMediaBytes = 1024;  // FLV header and metadata are smaller

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// When a growing file first holds `bytes` more than `base`, watched every 2 ms.
std::optional<Clock::time_point> grown_by(const fs::path& file, uintmax_t base, uintmax_t bytes,
                                          Clock::time_point give_up) {
  while (Clock::now() < give_up) {
    if (size_of(file) >= base + bytes) return Clock::now();
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The last moment the file grew before it stood still for `still`.
std::optional<Clock::time_point> stalled(const fs::path& file, Clock::duration still, Clock::time_point give_up) {
  uintmax_t size = size_of(file);
  Clock::time_point last = Clock::now();
  while (Clock::now() < give_up) {
    const uintmax_t now_size = size_of(file);
    if (now_size != size) {
      size = now_size;
      last = Clock::now();
    } else if (Clock::now() - last >= still) {
      return last;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

size_t count_log(const test::JsonLinesChild& core, std::string_view prefix, size_t from) {
  const auto lines = core.lines();
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const Json& l = lines[i];
    if (l.contains("event") && l["event"] == "log-line" && l["payload"]["msg"].get<std::string>().starts_with(prefix)) {
      ++n;
    }
  }
  return n;
}

bool is_event(const Json& line, std::string_view text) {
  if (!line.contains("event")) return false;
  const Json& p = line["payload"];
  if (line["event"] == "log-line") return p["msg"] == text;
  return line["event"] == "status-changed" && p["message"] == text;
}

// Stamps the core's output lines as they arrive (every 5 ms), for the timeline of a run.
class LineClock {
 public:
  explicit LineClock(const test::JsonLinesChild& core)
      : core_(core), thread_([this](StopToken stop) {
          while (stop.sleep_for(5ms)) {
            const size_t n = core_.lines().size();
            std::lock_guard lock(mutex_);
            while (stamps_.size() < n) stamps_.push_back(Clock::now());
          }
        }) {}
  // The lines from `from` on with their arrival, as "+12.3 s text" relative to `zero`.
  std::vector<std::string> timeline(size_t from, Clock::time_point zero) const {
    const auto lines = core_.lines();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size() && i < stamps_.size(); ++i) {
      const Json& l = lines[i];
      if (!l.contains("event") || l["event"] == "vastai-progress") continue;
      const Json& p = l["payload"];
      const std::string text = l["event"] == "log-line" ? p["msg"].get<std::string>()
                                                        : "status " + p["message"].get<std::string>();
      char at[32];
      std::snprintf(at, sizeof at, "%+7.2f s  ", seconds(stamps_[i] - zero));
      out.push_back(at + text);
    }
    return out;
  }

 private:
  const test::JsonLinesChild& core_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> stamps_;
  JoiningThread thread_;  // last: it reads the members above
};

struct Run {
  int blip = 0;
  double without_data = -1;  // s: the ingest's last growth → its first kilobyte after
  double after_back = -1;    // s: the source's first kilobyte again → the ingest's
  size_t starts = 0;         // forwarder starts from the stop to the recovery
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> blips = {10, 10, 10, 3, 25, 60};
  std::string headless = QUORVEL_HEADLESS;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--blips") {
      blips.clear();
      std::istringstream in(argv[i + 1]);
      for (std::string item; std::getline(in, item, ',');) blips.push_back(std::max(1, std::atoi(item.c_str())));
    } else if (opt == "--headless") {
      headless = argv[i + 1];
    }
  }

  // The core starts its own RTMP server on port 1935: in a network of its own where
  // that is possible (as root), so nothing else on the machine is disturbed.
  test::PrivateNetwork net;
  if (!net.error().empty()) std::fprintf(stderr, "note: no private network (%s)\n", net.error().c_str());
  test::PrivateKeyring keyring;
  test::TempDir dir;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};

  const fs::path records = dir.path() / "records";
  test::RtmpServer local(dir.path() / "local", test::free_port(), {.record_to = records / "local"});
  test::RtmpServer remote(dir.path() / "remote", test::free_port(), {.record_to = records / "remote"});
  std::unique_ptr<test::SyntheticPublisher> obs;
  if (auto error = bench::start_media(dir.path(), local, remote, obs); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  test::DashboardDouble dash;
  test::JsonLinesChild core(headless, {});
  const Json cfg = {{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                    {"pipeline_url", "http://127.0.0.1:1"}, {"bridge_token", "bench"},
                    {"admin_pin", ""}, {"ffmpeg_path", "/usr/bin/ffmpeg"}};
  auto saved = core.request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
  if (!saved || (*saved)["ok"] != true) {
    std::fprintf(stderr, "save_config failed: %s\n", saved ? saved->dump().c_str() : "no reply");
    return 1;
  }

  LineClock clock(core);
  const bool verbose = std::getenv("QUORVEL_BENCH_VERBOSE") != nullptr;
  const fs::path source_record = records / "local" / "obs.flv";
  std::vector<Run> results;
  for (size_t r = 0; r < blips.size(); ++r) {
    Run run;
    run.blip = blips[r];
    const std::string key = "ingest" + std::to_string(r);
    const fs::path ingest_record = records / "remote" / (key + ".flv");
    dash.script("/api/instance-info",
                test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url(key) + "\"}"});
    const size_t lines_before = core.lines().size();
    core.request({{"cmd", "start_bridge"}});
    // The relay runs: media at the ingest, then a few seconds of it.
    if (!grown_by(ingest_record, 0, kMediaBytes, Clock::now() + 30s)) {
      std::fprintf(stderr, "run %zu: the relay did not start\n", r + 1);
      return 1;
    }
    std::this_thread::sleep_for(5s);

    const auto stop = Clock::now();
    obs.reset();  // OBS stops publishing
    const auto last_data = stalled(ingest_record, 500ms, stop + 10s);
    std::this_thread::sleep_until(stop + std::chrono::seconds(run.blip));
    const uintmax_t source_base = size_of(source_record);
    obs = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
    const auto give_up = Clock::now() + 120s;
    const auto back = grown_by(source_record, source_base, kMediaBytes, give_up);
    std::optional<Clock::time_point> recovered;
    if (last_data) recovered = grown_by(ingest_record, size_of(ingest_record), kMediaBytes, give_up);
    if (last_data && back && recovered) {
      run.without_data = seconds(*recovered - *last_data);
      run.after_back = seconds(*recovered - *back);
    }
    run.starts = count_log(core, "ffmpeg → ", lines_before) - 1;
    if (verbose) {
      std::fprintf(stderr, "run %zu, from the source's stop:\n", r + 1);
      const std::pair<const char*, std::optional<Clock::time_point>> marks[] = {
          {"the ingest's last data", last_data},
          {"the source publishes again", back},
          {"data at the ingest again", recovered}};
      for (const auto& [what, when] : marks) {
        if (when.has_value()) std::fprintf(stderr, "%+7.2f s  (%s)\n", seconds(when.value_or(stop) - stop), what);
      }
      for (const auto& line : clock.timeline(lines_before, stop)) std::fprintf(stderr, "%s\n", line.c_str());
    }

    core.request({{"cmd", "stop_bridge"}});
    core.wait_for([](const Json& l) { return is_event(l, "Bridge beendet"); }, 30s);
    results.push_back(run);
    std::fprintf(stderr, "run %zu: blip %d s, without data %.1f s, after the source was back %.1f s\n", r + 1,
                 run.blip, run.without_data, run.after_back);
  }
  core.close_input();
  core.wait_exit(20s);

  std::printf("obs-blip: the source stops for the blip and comes back; the ingest without data (tick 1 s, %s)\n\n",
              headless == QUORVEL_HEADLESS ? "this build" : headless.c_str());
  std::printf(
      "| run | blip (s) | ingest without data (s) | of that after the source was back (s) | forwarder starts after the "
      "stop |\n|---:|---:|---:|---:|---:|\n");
  bool all = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const Run& run = results[i];
    if (run.without_data < 0) {
      std::printf("| %zu | %d | — | — | %zu |\n", i + 1, run.blip, run.starts);
      all = false;
      continue;
    }
    std::printf("| %zu | %d | %.1f | %.1f | %zu |\n", i + 1, run.blip, run.without_data, run.after_back, run.starts);
  }
  std::printf("\n");
  return all ? 0 : 1;
}
