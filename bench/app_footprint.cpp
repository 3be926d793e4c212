// app-footprint: the real application (its test build, which adds only a control
// channel on stdin) under Xvfb beside the floor program (bench/floor_window.cpp: one
// GTK window, one web view with the application's settings, a two-line page) — time
// to first paint, then resident memory and CPU of the whole process tree (WebKit's web
// and network processes, the forwarder) while idle and while bridging a live stream,
// beside a plain ffmpeg relay of the same stream started by hand.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- app-footprint [--seconds N] [--starts N]
//                                                                 [--read-seconds N] [--reads-only]
//
// --seconds: the CPU window of each phase (default 60); --starts: window start-ups of
// each program for the first-paint medians (default 3). Every figure is printed as the
// application's, the floor's, their ratio and the goal.
//
// Before all that, what one read of the pipeline's status costs the floor's process
// tree, each way the page can read it: the web view's own `fetch`, the shells' fetch
// wrapper answered by the core's HTTP client (the reply of a script message), and a
// script message answered by calling a page function; every 1.5 s as the page reads it
// and every 100 ms (enough reads to resolve the 10 ms clock ticks). --read-seconds:
// each of those windows (default 30); --reads-only: only those.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_double.h"
#include "json_lines_child.h"
#include "bench_scene.h"
#include "media.h"
#include "pipeline_double.h"
#include "private_keyring.h"
#include "proc_sample.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using bench::Sample;

namespace {

double ms_since(std::chrono::system_clock::time_point t0, double epoch_ms) {
  return epoch_ms - std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
}


struct StartUp {
  double window_ms = -1;  // process start → {"ready":true}
  double fcp_ms = -1;     // process start → the page's first contentful paint
  double loaded_ms = -1;  // process start → page complete with its text (polled)
};

// Starts a window program and waits for its page; nullptr (with a message) if it fails.
std::unique_ptr<test::JsonLinesChild> start_window(const std::string& program, const std::vector<std::string>& args,
                                                   StartUp& out) {
  const auto wall0 = std::chrono::system_clock::now();
  const auto mono0 = std::chrono::steady_clock::now();
  auto child = std::make_unique<test::JsonLinesChild>(program, args);
  if (!child->wait_for([](const Json& l) { return l.contains("ready"); }, 60s)) {
    std::fprintf(stderr, "%s: no window\n%s", program.c_str(), child->stderr_tail().c_str());
    return nullptr;
  }
  out.window_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mono0).count();
  if (!bench::eventually_true(*child,
                              "return document.readyState === 'complete' && document.body.innerText.includes('Bridge verbinden')",
                              90s, 50ms)) {
    std::fprintf(stderr, "%s: page did not load\n", program.c_str());
    return nullptr;
  }
  out.loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mono0).count();
  const auto paint = bench::eval(*child,
                          "const p = performance.getEntriesByType('paint');"
                          "const f = p.find(e => e.name === 'first-contentful-paint') || p[0];"
                          "return f ? performance.timeOrigin + f.startTime : null;");
  out.fcp_ms = paint && paint->is_number() ? ms_since(wall0, paint->get<double>()) : -1;
  return child;
}

void close_window(std::unique_ptr<test::JsonLinesChild>& child) {
  if (!child) return;
  child->request({{"quit", true}}, 30s);
  child->wait_exit(30s);
  child.reset();
}

std::string ratio(double app, double floor) {
  if (floor <= 0 || app < 0) return "—";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", app / floor);
  return buf;
}

struct ReadCost {
  std::string way;
  int period_ms = 0;
  long reads = 0;
  Sample sample;
  double ms_per_read = 0;  // tree CPU above the idle floor's, per read
};

// The floor's tree reading `url` every `period_ms` by `start` (a function body that
// starts the reads and counts them in window.__reads) for `window`.
std::optional<ReadCost> read_cost(test::JsonLinesChild& floor, const std::string& way, const std::string& start,
                                  int period_ms, std::chrono::milliseconds window, const Sample& idle) {
  if (bench::eval(floor, start + " return true;") != Json(true)) {
    std::fprintf(stderr, "%s: the reads did not start\n", way.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);
  const auto before = bench::eval(floor, "return window.__reads");
  ReadCost cost{way, period_ms, 0, bench::measure(floor.pid(), window), 0};
  const auto after = bench::eval(floor, "clearInterval(window.__timer); return window.__reads");
  std::this_thread::sleep_for(1s);
  if (!before || !after || !before->is_number() || !after->is_number() || *after == *before) {
    std::fprintf(stderr, "%s: no read completed\n", way.c_str());
    return std::nullopt;
  }
  cost.reads = after->get<long>() - before->get<long>();
  const double window_ms = std::chrono::duration<double, std::milli>(window).count();
  const double idle_per_window = idle.tree_cpu_pct / 100 * window_ms;
  cost.ms_per_read = (cost.sample.tree_cpu_pct / 100 * window_ms - idle_per_window) / static_cast<double>(cost.reads);
  return cost;
}

// The three ways of reading, at the page's period and at 100 ms; empty on failure.
std::vector<ReadCost> read_costs(const std::string& status_url, const std::string& base,
                                 std::chrono::milliseconds window) {
  std::vector<ReadCost> costs;
  const std::string by_fetch = "window.__reads = 0; window.__timer = setInterval(() => fetch('" + status_url +
                               "', {credentials: 'omit'}).then(r => r.text()).then(t => { JSON.parse(t); "
                               "window.__reads++; }), PERIOD);";
  const std::string by_timer = "window.__reads = 0; window.__timer = setInterval(() => { window.__reads++; }, PERIOD);";
  const std::string by_call =
      "window.__reads = 0; window.__floorRelayDone = (text) => { const r = JSON.parse(text); JSON.parse(r.body); "
      "window.__reads++; }; window.__timer = setInterval(() => "
      "window.webkit.messageHandlers.floorRelay.postMessage('" + status_url + "'), PERIOD);";
  auto with_period = [](std::string script, int period) {
    return script.replace(script.find("PERIOD"), 6, std::to_string(period));
  };
  struct Way {
    const char* name;
    std::vector<std::string> args;
    const std::string& script;
  } ways[] = {
      {"the timer alone (no read)", {}, by_timer},
      {"fetch (the web view's network stack)", {}, by_fetch},
      {"fetch wrapper → core's client, message reply", {"--relay"}, by_fetch},
      {"script message → core's client, page function called", {}, by_call},
  };
  for (const Way& way : ways) {
    StartUp s;
    auto floor = start_window(QUORVEL_FLOOR, way.args, s);
    if (!floor) return {};
    floor->request({{"relay_bases", {base}}}, 30s);
    std::this_thread::sleep_for(3s);
    const Sample idle = bench::measure(floor->pid(), window);
    for (int period : {1500, 100}) {
      auto cost = read_cost(*floor, way.name, with_period(way.script, period), period, window, idle);
      if (!cost) return {};
      costs.push_back(*cost);
    }
    close_window(floor);
  }
  return costs;
}

void print_read_costs(const std::vector<ReadCost>& costs, int seconds) {
  std::printf("| reading the live status, %d s each (CPU %% of one core) | period | reads | UI process | web process | "
              "network process | tree | CPU per read (ms, tree above idle) | above the timer alone (ms) |\n",
              seconds);
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const ReadCost& c : costs) {
    double timer = 0;
    for (const ReadCost& t : costs) {
      if (t.way == costs.front().way && t.period_ms == c.period_ms) timer = t.ms_per_read;
    }
    std::printf("| %s | %d ms | %ld | %.2f | %.2f | %.2f | %.2f | %.3f | %.3f |\n", c.way.c_str(), c.period_ms, c.reads,
                c.sample.core_cpu_pct, c.sample.web_cpu_pct, c.sample.network_cpu_pct, c.sample.tree_cpu_pct,
                c.ms_per_read, c.ms_per_read - timer);
  }
  std::printf("\n");
}

struct StartUps {
  std::vector<double> window, fcp, loaded;
  void add(const StartUp& s) {
    window.push_back(s.window_ms);
    fcp.push_back(s.fcp_ms);
    loaded.push_back(s.loaded_ms);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int starts = 3;
  int read_seconds = 30;
  bool reads_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--reads-only") reads_only = true;
    if (i + 1 == argc) break;
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--read-seconds") read_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run (see bench/README.md)\n");
    return 2;
  }
  const auto window = std::chrono::milliseconds(std::chrono::seconds(seconds));

  bench::PrivateHome dir;

  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"starting"})"});
  // The pipeline's service answers once the bridge runs (404 until then).
  auto pipeline = test::PipelineDouble::start();
  if (!pipeline) {
    std::fprintf(stderr, "pipeline double: %s\n", pipeline.error().c_str());
    return 1;
  }

  const nlohmann::ordered_json live_status{{"current_turn", 42},
                                           {"translations_per_lang", {{"de", 40}, {"en", 38}}},
                                           {"listener_counts", {{"en", 11}}},
                                           {"recent_transcript", {"Willkommen.", "Punkt 3."}}};
  (*pipeline)->set_json("/status", live_status);
  const std::vector<ReadCost> reads =
      read_costs((*pipeline)->base_url() + "/status", (*pipeline)->base_url(), std::chrono::seconds(read_seconds));
  (*pipeline)->remove("/status");
  if (reads.empty()) return 1;
  if (reads_only) {
    print_read_costs(reads, read_seconds);
    return 0;
  }

  // --- the media path: "OBS" on a local nginx-rtmp, a second one as the ingest ---
  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  std::unique_ptr<test::SyntheticPublisher> obs;
  if (auto error = bench::start_media(dir.path(), local, remote, obs); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  const fs::path cfg_dir = dir.path() / "config" / "com.quorvel.bridge";
  fs::create_directories(cfg_dir);
  // The six-key form: the application moves the PIN (and token) into the keyring, so
  // the bridge fetches the instance's progress as at a real event.
  test::write_text(cfg_dir / "config.json",
                   dump_compact(Json{{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                                     {"pipeline_url", (*pipeline)->base_url()}, {"bridge_token", ""},
                                     {"admin_pin", "0000"}, {"ffmpeg_path", "/usr/bin/ffmpeg"}}));

  // --- start-ups, floor and application in turn (the machine's load hits both alike);
  // the first start of each is kept open for its idle phase ---
  StartUps floor_starts, app_starts;
  Sample floor_defaults_idle, floor_idle, floor_polling, idle;
  {
    StartUp s;
    auto floor = start_window(QUORVEL_FLOOR, {"--webkit-defaults"}, s);
    if (!floor) return 1;
    std::this_thread::sleep_for(3s);  // let WebKit's start-up work settle
    floor_defaults_idle = bench::measure(floor->pid(), window);
    close_window(floor);
  }
  std::unique_ptr<test::JsonLinesChild> app;
  for (int i = 0; i < starts; ++i) {
    StartUp s;
    auto floor = start_window(QUORVEL_FLOOR, {}, s);
    if (!floor) return 1;
    floor_starts.add(s);
    if (i == 0) {
      std::this_thread::sleep_for(3s);
      floor_idle = bench::measure(floor->pid(), window);
      // The floor of polling: the same status read every 1.5 s as the page reads it
      // while streaming, with nothing else on the page.
      (*pipeline)->set_json("/status", live_status);
      bench::eval(*floor, "setInterval(() => fetch('" + (*pipeline)->base_url() +
                       "/status', {credentials: 'omit'}).then(r => r.text()).then(JSON.parse), 1500); return true;");
      std::this_thread::sleep_for(3s);
      floor_polling = bench::measure(floor->pid(), window);
      (*pipeline)->remove("/status");
    }
    close_window(floor);

    StartUp a;
    auto candidate = start_window(QUORVEL_TESTABLE, {}, a);
    if (!candidate) return 1;
    app_starts.add(a);
    if (i + 1 < starts) {
      close_window(candidate);
    } else {
      app = std::move(candidate);  // the last one goes on to idle and bridge
    }
  }
  const pid_t core = app->pid();

  // --- idle: the window open, the bridge stopped ---
  std::this_thread::sleep_for(3s);
  idle = bench::measure(core, window);

  // --- bridging: the page's button, the dashboard ready, the live card and the
  // instance card polling answers that do not change (nothing visible changes) ---
  dash.script("/api/instance-info",
              test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url("ingest") + "\"}"});
  dash.script("/api/status", test::Answer{.body = R"({"state":"ready","instance_id":31337,"gpu":"RTX 4090",)"
                                                  R"("progress":{"disk_usage":105,"disk_space":105,"cpu_util":35,"gpu_util":61}})"});
  (*pipeline)->set_json("/languages", nlohmann::ordered_json{{"languages",
                                                              {{{"code", "de"}, {"name", "Deutsch"}},
                                                               {{"code", "en"}, {"name", "English"}}}}});
  (*pipeline)->set_json("/status", live_status);
  bench::eval(*app, "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Bridge verbinden').click(); return true;");
  if (!bench::eventually_true(*app,
                              "const t = document.body.innerText;"
                              "return t.includes('Stream aktiv') && t.includes('Live-Übersetzung') && t.includes('Vast.ai-Instance')",
                              60s, 50ms)) {
    std::fprintf(stderr, "the bridge did not start streaming\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the forwarder's input analysis
  const Sample bridging = bench::measure(core, window);
  close_window(app);

  // --- the same core without a window (quorvel-headless, the real one-second tick):
  // tells the core's own work apart from the window's drawing of the page ---
  Sample headless;
  {
    test::JsonLinesChild tool(QUORVEL_HEADLESS, {});
    const Json cfg = {{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                      {"pipeline_url", (*pipeline)->base_url()}, {"bridge_token", ""},
                      {"admin_pin", "0000"}, {"ffmpeg_path", "/usr/bin/ffmpeg"}};
    tool.request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
    tool.request({{"cmd", "start_bridge"}});
    if (!tool.wait_for([](const Json& l) { return l.contains("event") && l["payload"].value("message", "") == "Stream aktiv"; }, 60s)) {
      std::fprintf(stderr, "the headless bridge did not start streaming\n");
      return 1;
    }
    std::this_thread::sleep_for(5s);
    headless = bench::measure(tool.pid(), window);
    tool.close_input();
    tool.wait_exit(30s);
  }

  // --- the same relay by hand ---
  Sample relay;
  {
    auto by_hand = Process::spawn("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", local.url("obs"), "-c", "copy",
                                             "-f", "flv", remote.url("manual")},
                                  {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
    if (!by_hand) {
      std::fprintf(stderr, "ffmpeg: %s\n", by_hand.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(5s);
    relay = bench::measure(by_hand->pid(), window);
    (void)by_hand->kill();
    (void)by_hand->wait();
  }

  char load[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load, sizeof load, f) == nullptr) std::snprintf(load, sizeof load, "?");
    std::fclose(f);
  }
  std::printf("app-footprint: under Xvfb; CPU over %d s (%% of one core), memory in MiB; load average at the end: %s\n",
              seconds, load);

  const double floor_fcp = bench::median(floor_starts.fcp);
  const double app_fcp = bench::median(app_starts.fcp);
  print_read_costs(reads, read_seconds);
  std::printf("| start-up, median of %d (ms from process start) | floor | application | ratio | goal |\n", starts);
  std::printf("|---|---:|---:|---:|---|\n");
  std::printf("| window created | %.0f | %.0f | %s | |\n", bench::median(floor_starts.window),
              bench::median(app_starts.window),
              ratio(bench::median(app_starts.window), bench::median(floor_starts.window)).c_str());
  std::printf("| first contentful paint | %.0f | %.0f | %s | ≤ 1.2 |\n", floor_fcp, app_fcp,
              ratio(app_fcp, floor_fcp).c_str());
  std::printf("| page loaded (seen by polling) | %.0f | %.0f | %s | |\n\n", bench::median(floor_starts.loaded),
              bench::median(app_starts.loaded),
              ratio(bench::median(app_starts.loaded), bench::median(floor_starts.loaded)).c_str());
  auto each = [](const char* what, const std::vector<double>& v) {
    std::printf("%s:", what);
    for (double x : v) std::printf(" %.0f", x);
    std::printf("\n");
  };
  each("floor first paint, each start", floor_starts.fcp);
  each("application first paint, each start", app_starts.fcp);

  std::printf("\n| idle | floor, WebKit defaults | floor | application | ratio to floor | goal |\n");
  std::printf("|---|---:|---:|---:|---:|---|\n");
  auto mem = [&](const char* name, long Sample::*field, const char* goal) {
    std::printf("| %s | %ld | %ld | %ld | %s | %s |\n", name, floor_defaults_idle.*field, floor_idle.*field,
                idle.*field, ratio(static_cast<double>(idle.*field), static_cast<double>(floor_idle.*field)).c_str(),
                goal);
  };
  mem("tree PSS", &Sample::tree_pss_mib, "≤ 1.1, ≤ 180 MiB");
  mem("UI process PSS", &Sample::core_pss_mib, "");
  mem("web process PSS", &Sample::web_pss_mib, "");
  mem("tree USS (pages no other process maps)", &Sample::tree_uss_mib, "");
  mem("tree anonymous memory", &Sample::tree_anon_mib, "");
  mem("tree RSS", &Sample::tree_rss_mib, "");
  std::printf("| processes | %zu | %zu | %zu | | |\n", floor_defaults_idle.processes, floor_idle.processes,
              idle.processes);
  std::printf("| tree CPU %% | %.2f | %.2f | %.2f | %s | |\n", floor_defaults_idle.tree_cpu_pct,
              floor_idle.tree_cpu_pct, idle.tree_cpu_pct, ratio(idle.tree_cpu_pct, floor_idle.tree_cpu_pct).c_str());

  std::printf("\n| bridging (CPU %%) | UI process | web process | network process | tree | forwarder | tree minus forwarder | tree PSS | tree USS |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  auto row = [](const char* name, const Sample& s) {
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %ld | %ld |\n", name, s.core_cpu_pct, s.web_cpu_pct,
                s.network_cpu_pct, s.tree_cpu_pct, s.forwarder_cpu_pct, s.tree_cpu_pct - s.forwarder_cpu_pct,
                s.tree_pss_mib, s.tree_uss_mib);
  };
  row("floor reading the live status every 1.5 s (no bridge)", floor_polling);
  row("window bridging", bridging);
  row("headless core bridging (no window)", headless);
  relay.forwarder_cpu_pct = relay.core_cpu_pct;
  row("ffmpeg relay by hand", relay);

  const double window_cpu = bridging.tree_cpu_pct - bridging.forwarder_cpu_pct;
  const double headless_cpu = headless.tree_cpu_pct - headless.forwarder_cpu_pct;
  std::printf("\n| while streaming, CPU %% of one core | ffmpeg relay by hand | application | ratio | goal |\n");
  std::printf("|---|---:|---:|---:|---|\n");
  std::printf("| window: tree minus forwarder | %.2f | %.2f | %s | ≤ 0.25 |\n", relay.core_cpu_pct, window_cpu,
              ratio(window_cpu, relay.core_cpu_pct).c_str());
  std::printf("| floor reading the live status every 1.5 s | %.2f | %.2f | %s | |\n", relay.core_cpu_pct,
              floor_polling.tree_cpu_pct, ratio(floor_polling.tree_cpu_pct, relay.core_cpu_pct).c_str());
  std::printf("| headless core: tree minus forwarder | %.2f | %.2f | %s | |\n", relay.core_cpu_pct, headless_cpu,
              ratio(headless_cpu, relay.core_cpu_pct).c_str());
  return 0;
}
