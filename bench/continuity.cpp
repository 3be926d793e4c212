// continuity: the operator's fault table, with real processes. For each fault, over N
// runs: how many seconds the status card said something untrue, and how many seconds
// passed from the cause's end to the stream at the ingest. The core runs as
// quorvel-headless (its own RTMP server on port 1935, the application's one-second
// tick, Debian's ffmpeg as the forwarder), "OBS" is ffmpeg publishing at a constant
// 300 kbit/s and publishing again 1 s after it lost its server, the ingest is a second
// nginx-rtmp that records what it gets, the dashboard double names it. Every run has a
// network namespace, a keyring and a home of its own (a child process of this program
// each), so runs can go side by side (--jobs) and no fault outlives its run.
//
//   continuity [--runs 3] [--jobs 1] [--short] [--faults obs-away,black-hole,…]
//              [--headless PATH]
//
// --short: one run, the 60 s faults cut to 20 s (what bench/run-all uses). --headless
// runs another build of the core, for a figure before a change. QUORVEL_BENCH_VERBOSE=1
// prints each run's timeline of events (relative to the fault's start) to stderr.
//
// The truth is the ingest's own record, sampled every 100 ms (see relay_scene.h for
// the rules by which the card counts as untrue and the stream as back).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/stream_probe.h"
#include "media.h"
#include "net_fault.h"
#include "relay_scene.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using Clock = test::SceneClock;

namespace {

struct FaultSpec {
  const char* name;
  const char* label;  // with {} for the seconds
  int full_seconds;
  int short_seconds;
  const char* link;  // the cause the card should name ("" when any is fair)
};

const FaultSpec kFaults[] = {
    {"obs-away", "OBS away {} s", 10, 10, "obs"},
    {"ingest-killed", "ingest killed {} s", 10, 10, "ingest"},
    {"ingest-frozen", "ingest frozen {} s (SIGSTOP)", 60, 20, "ingest"},
    {"black-hole", "black-hole to the ingest {} s", 60, 20, "ingest"},
    {"dashboard-5xx", "dashboard 503 {} s", 60, 20, "dashboard"},
    {"dashboard-hung", "dashboard hung {} s", 60, 20, "dashboard"},
    {"dashboard-refused", "dashboard refusing {} s", 60, 20, "dashboard"},
    {"slow-link", "uplink at 60 % of the stream's rate {} s", 60, 20, ""},
    {"loss", "5 % loss to the ingest {} s", 60, 20, ""},
    {"local-server-killed", "the application's nginx killed", 0, 0, "obs"},
};

constexpr auto kBackWithin = 150s;  // after the cause's end
constexpr auto kTail = 20s;         // the stream unbroken this long after it is back

std::string label_of(const FaultSpec& f, int secs) {
  std::string l = f.label;
  if (auto at = l.find("{}"); at != std::string::npos) l.replace(at, 2, std::to_string(secs));
  return l;
}

const FaultSpec* fault_named(const std::string& name) {
  for (const auto& f : kFaults) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

struct Result {
  std::string error;
  double untrue = -1;  // s
  double back = -1;    // s from the cause's end; -1: not within kBackWithin
  double gap = -1;     // the longest time without data at the ingest, s
  int starts = 0;      // forwarder starts from the fault's start on
  double listen = -1;  // the local server listening again after its kill, s
  double lag_ingest = -1;  // slow link: the lag the fault built, from the ingest's record, s
  double lag_meter = -1;   // the same from the meter's lag_s
};

// The timestamp of the last audio or video tag in an FLV file, ms.
std::optional<double> last_media_ms(const std::filesystem::path& record) {
  FlvReader reader;
  reader.feed(test::read_text(record));
  if (reader.broken() || !reader.summary().last_ms) return std::nullopt;
  return static_cast<double>(*reader.summary().last_ms);
}

Json to_json(const Result& r) {
  return {{"error", r.error}, {"untrue", r.untrue}, {"back", r.back}, {"gap", r.gap},
          {"starts", r.starts}, {"listen", r.listen}, {"lag_ingest", r.lag_ingest}, {"lag_meter", r.lag_meter}};
}

Result from_json(const Json& j) {
  Result r;
  r.error = j.value("error", "");
  r.untrue = j.value("untrue", -1.0);
  r.back = j.value("back", -1.0);
  r.gap = j.value("gap", -1.0);
  r.starts = j.value("starts", 0);
  r.listen = j.value("listen", -1.0);
  r.lag_ingest = j.value("lag_ingest", -1.0);
  r.lag_meter = j.value("lag_meter", -1.0);
  return r;
}

// One run of one fault, in this process (which must not have started a thread or a
// child yet: the scene enters a network of its own).
Result run_fault(const FaultSpec& f, int secs, const std::string& headless) {
  Result r;
  test::RelayScene scene;
  if (auto error = scene.start({.headless = headless}); !error.empty()) {
    r.error = error;
    return r;
  }
  if (!scene.start_bridge()) {
    r.error = "start_bridge failed";
    return r;
  }
  const auto began = Clock::now();
  if (!test::eventually([&] { return test::stream_back_after(scene.samples(), began).has_value(); }, 60s)) {
    r.error = "the relay did not start\n" + scene.timeline(0, began);
    return r;
  }
  std::this_thread::sleep_for(10s);  // a relay that ran steadily, as during an event

  const size_t lines_before = scene.line_count();
  const auto duration = std::chrono::seconds(secs);
  test::FaultTruth truth{.link = f.link, .start = Clock::now(), .end = {}, .back = std::nullopt,
                         .slow = std::string(f.name) == "slow-link"};
  const std::string name = f.name;
  std::optional<test::NetFault> net_fault;
  const auto hold_net = [&](std::expected<test::NetFault, std::string> made) {
    if (!made) {
      r.error = made.error();
      return false;
    }
    net_fault.emplace(std::move(*made));
    std::this_thread::sleep_for(duration);
    net_fault.reset();
    return true;
  };
  if (name == "obs-away") {
    scene.obs_away();
    std::this_thread::sleep_for(duration);
    (void)scene.obs_back();  // returns once OBS publishes on the core's server again
  } else if (name == "ingest-killed") {
    scene.kill_ingest();
    std::this_thread::sleep_for(duration);
    if (auto error = scene.restart_ingest(); !error.empty()) r.error = error;
  } else if (name == "ingest-frozen") {
    scene.freeze_ingest(true);
    std::this_thread::sleep_for(duration);
    scene.freeze_ingest(false);
  } else if (name == "black-hole") {
    hold_net(test::NetFault::black_hole(scene.ingest_port()));
  } else if (name == "dashboard-5xx") {
    scene.dashboard_answers({.status = 503, .body = "<h1>503 Service Unavailable</h1>", .content_type = "text/html"});
    std::this_thread::sleep_for(duration);
    scene.dashboard_ready();
  } else if (name == "dashboard-hung") {
    // Longer than the core's 15 s per request: every poll of the hang gets no answer.
    scene.dashboard_answers({.status = 200, .body = "{}", .delay = duration + 30s});
    std::this_thread::sleep_for(duration);
    scene.dashboard_ready();
  } else if (name == "dashboard-refused") {
    scene.dashboard_refuses();
    std::this_thread::sleep_for(duration);
    scene.dashboard_back();
  } else if (name == "slow-link") {
    // How far behind live the ingest falls, from its own record: its stream's clock (the
    // last media tag's timestamp) against the wall clock over the fault, beside what the
    // meter says. Both counted from the fault's start, so the lag already there is left out.
    const auto at_ingest = [&] { return std::make_pair(Clock::now(), last_media_ms(scene.ingest_record())); };
    const auto [t0, ms0] = at_ingest();
    const double meter0 = scene.last_meter_lag().value_or(0);
    const size_t starts_before = scene.count_log("ffmpeg → ");
    auto limited = test::NetFault::rate_limit(scene.ingest_port(), test::kConstantRateBps * 6 / 10);
    if (!limited) {
      r.error = limited.error();
    } else {
      std::this_thread::sleep_for(duration);
      const auto [t1, ms1] = at_ingest();
      const double meter1 = scene.last_meter_lag().value_or(0);
      // One forwarder throughout: the record's clock runs on unbroken.
      if (ms0 && ms1 && scene.count_log("ffmpeg → ") == starts_before) {
        r.lag_ingest = test::seconds_between(t0, t1) - (*ms1 - *ms0) / 1000.0;
        r.lag_meter = meter1 - meter0;
      }
    }
  } else if (name == "loss") {
    hold_net(test::NetFault::loss(scene.ingest_port(), 5));
  } else if (name == "local-server-killed") {
    if (scene.kill_local_server() == 0) r.error = "no RTMP server of the core found";
  }
  truth.end = Clock::now();
  if (name == "local-server-killed") {
    // The killed server's port closes once the kernel has ended it, a moment later.
    test::eventually([] { return !test::port_open(test::RelayScene::kLocalPort); }, 2s);
    if (test::eventually([] { return test::port_open(test::RelayScene::kLocalPort); }, 30s)) {
      r.listen = test::seconds_between(truth.end, Clock::now());
    }
  }
  if (!r.error.empty()) return r;

  // Until the stream has been back for kTail without a break (a fault can still cost it
  // after its cause ended), within kBackWithin.
  std::optional<double> back;
  test::eventually(
      [&] {
        const auto s = scene.samples();
        back = test::stream_back_for_good(s, truth.end);
        return back && s.back().at - truth.end >= std::chrono::duration<double>(*back) + kTail;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBackWithin + kTail));
  if (back) truth.back = truth.end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*back));
  const auto samples = scene.samples();
  r.back = back.value_or(-1);
  std::vector<std::string> why;
  r.untrue = test::untrue_seconds(samples, truth, truth.start, samples.back().at, &why);
  r.gap = test::longest_gap(samples, truth.start, samples.back().at);
  r.starts = static_cast<int>(scene.count_log("ffmpeg → ", lines_before));
  if (std::getenv("QUORVEL_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "--- %s, from the fault's start (cause's end at %+.2f s, stream back %s):\n%s", f.name,
                 test::seconds_between(truth.start, truth.end),
                 back ? ("after " + std::to_string(*back) + " s").c_str() : "never",
                 scene.timeline(lines_before, truth.start).c_str());
    for (const auto& w : why) std::fprintf(stderr, "untrue %s\n", w.c_str());
  }
  scene.stop_bridge();
  return r;
}

std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

bool has_flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// "min / median / max" of the values, one decimal; "—" when none.
std::string spread(std::vector<double> v, int decimals = 1) {
  if (v.empty()) return "—";
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, v.front(), decimals, median, decimals, v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string headless = arg_value(argc, argv, "--headless", QUORVEL_HEADLESS);
  test::stdin_from_dev_null();

  // A child: one run of one fault, its result as JSON into --out.
  if (const std::string one = arg_value(argc, argv, "--one", ""); !one.empty()) {
    const FaultSpec* f = fault_named(one);
    if (f == nullptr) return 2;
    const Result r = run_fault(*f, std::atoi(arg_value(argc, argv, "--seconds", "0").c_str()), headless);
    test::write_text(arg_value(argc, argv, "--out", "/dev/null"), to_json(r).dump());
    return r.error.empty() ? 0 : 1;
  }

  const bool short_mode = has_flag(argc, argv, "--short");
  const int runs = std::max(1, std::atoi(arg_value(argc, argv, "--runs", short_mode ? "1" : "3").c_str()));
  const int jobs = std::max(1, std::atoi(arg_value(argc, argv, "--jobs", "1").c_str()));
  std::vector<const FaultSpec*> faults;
  {
    std::istringstream in(arg_value(argc, argv, "--faults", ""));
    for (std::string item; std::getline(in, item, ',');) {
      if (const FaultSpec* f = fault_named(item)) {
        faults.push_back(f);
      } else {
        std::fprintf(stderr, "continuity: no fault named %s\n", item.c_str());
        return 2;
      }
    }
    if (faults.empty()) {
      for (const auto& f : kFaults) faults.push_back(&f);
    }
  }

  struct Job {
    const FaultSpec* fault;
    int run;
    fs::path out;
    std::optional<Process> process;
    bool done = false;
  };
  test::TempDir results;
  std::vector<Job> queue;
  for (const FaultSpec* f : faults) {
    for (int i = 1; i <= runs; ++i) {
      queue.push_back({f, i, results.path() / (std::string(f->name) + "-" + std::to_string(i) + ".json"), {}, false});
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  size_t next = 0;
  size_t running = 0;
  size_t finished = 0;
  while (finished < queue.size()) {
    while (running < static_cast<size_t>(jobs) && next < queue.size()) {
      Job& job = queue[next++];
      const int secs = short_mode ? job.fault->short_seconds : job.fault->full_seconds;
      auto p = Process::spawn(self, {"--one", job.fault->name, "--seconds", std::to_string(secs), "--out",
                                     job.out.string(), "--headless", headless},
                              {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Inherit});
      if (!p) {
        std::fprintf(stderr, "continuity: %s\n", p.error().c_str());
        return 1;
      }
      job.process.emplace(std::move(*p));
      ++running;
    }
    std::this_thread::sleep_for(200ms);
    for (Job& job : queue) {
      if (!job.process || job.done) continue;
      auto status = job.process->try_wait();
      if (status && !status->has_value()) continue;
      job.done = true;
      --running;
      ++finished;
      std::fprintf(stderr, "continuity: %s run %d done (%zu of %zu)\n", job.fault->name, job.run, finished,
                   queue.size());
    }
  }

  std::printf("continuity: the operator's fault table, real processes (core: %s; tick 1 s; %d run%s each%s)\n\n",
              headless == QUORVEL_HEADLESS ? "this build" : headless.c_str(), runs, runs == 1 ? "" : "s",
              short_mode ? "; short mode: 60 s faults cut to 20 s" : "");
  std::printf(
      "| fault | runs | card untrue (s) | cause's end → stream at the ingest (s) | longest gap at the ingest (s) | "
      "forwarder starts |\n|---|---:|---:|---:|---:|---:|\n");
  bool all = true;
  std::vector<std::string> notes;
  for (const FaultSpec* f : faults) {
    std::vector<double> untrue, back, gap, starts, listen, lag_ingest, lag_meter, lag_error;
    int failed = 0;
    int not_back = 0;
    for (const Job& job : queue) {
      if (job.fault != f) continue;
      const auto text = test::read_text(job.out);
      Result r;
      try {
        r = text.empty() ? Result{.error = "no result"} : from_json(Json::parse(text));
      } catch (...) {
        r.error = "unreadable result";
      }
      if (!r.error.empty()) {
        ++failed;
        notes.push_back(std::string(f->name) + " run " + std::to_string(job.run) + ": " + r.error);
        continue;
      }
      untrue.push_back(r.untrue);
      gap.push_back(r.gap);
      starts.push_back(r.starts);
      if (r.back >= 0) {
        back.push_back(r.back);
      } else {
        ++not_back;
      }
      if (r.listen >= 0) listen.push_back(r.listen);
      if (r.lag_ingest >= 0) {
        lag_ingest.push_back(r.lag_ingest);
        lag_meter.push_back(r.lag_meter);
        lag_error.push_back(r.lag_meter - r.lag_ingest);
      }
    }
    all = all && failed == 0;
    std::string back_text = spread(back);
    if (not_back > 0) back_text += " (" + std::to_string(not_back) + " not within 150 s)";
    const int secs = short_mode ? f->short_seconds : f->full_seconds;
    std::printf("| %s | %zu | %s | %s | %s | %s |\n", label_of(*f, secs).c_str(), untrue.size(), spread(untrue).c_str(),
                back_text.c_str(), spread(gap).c_str(), spread(starts, 0).c_str());
    if (std::string(f->name) == "slow-link") {
      notes.push_back("slow link, the lag it built by its end (s): at the ingest (its record's clock) " +
                      (lag_ingest.empty() ? std::string("not measured") : spread(lag_ingest)) + "; the meter's " +
                      (lag_meter.empty() ? std::string("-") : spread(lag_meter)) + "; meter minus ingest " +
                      (lag_error.empty() ? std::string("-") : spread(lag_error)));
    }
    if (std::string(f->name) == "local-server-killed") {
      notes.push_back("the application's nginx listening again after its kill (s): " +
                      (listen.empty() ? std::string("not within 30 s") : spread(listen)));
    }
  }
  std::printf("\nmin / median / max over the runs.\n");
  for (const auto& n : notes) std::printf("- %s\n", n.c_str());
  return all ? 0 : 1;
}
