// long-run: the real window (its test build) bridging a live stream through a long
// event — the live card polling a pipeline whose turns and transcript move on, the
// instance card fetching boot progress whose figures change — with the process tree's
// PSS sampled at a fixed period, per process kind, so what grows shows itself.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- long-run [--minutes N] [--every S] [--warm-up M]
//   ... long-run --short        five minutes, a sample every 30 s, one minute of warm-up
//
// Defaults: 60 minutes, a sample every 60 s, 5 minutes of warm-up. The growth is the
// least-squares slope over the samples after the warm-up, in MiB per hour, of the
// tree's PSS and of its anonymous memory (heaps, the JavaScript heap, buffers). On a
// shared machine PSS (and even the private pages) move when other programs map or
// unmap the same libraries (WebKit, GTK, Mesa); anonymous memory does not, so it is
// the figure that tells the tree's own growth.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

// MiB per hour: the least-squares slope of (minutes, MiB).
double slope_per_hour(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : 60.0 * (n * sxy - sx * sy) / d;
}

// The pipeline's status at turn `turn`: counts grow, the transcript moves on.
nlohmann::ordered_json pipeline_status(int turn) {
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (int t = std::max(1, turn - 2); t <= turn; ++t) recent.push_back("Turn " + std::to_string(t) + ": Wir beginnen mit Punkt " + std::to_string(t % 9) + ".");
  return {{"session_id", "2026-12-15/abend"},
          {"session_start_ts", 1765843200.75},
          {"current_turn", turn},
          {"translations_per_lang", {{"de", turn}, {"en", turn - 1}, {"fr", turn / 2}}},
          {"listener_counts", {{"de", 0}, {"en", 10 + turn % 5}, {"fr", 2}}},
          {"recent_transcript", recent}};
}

std::string instance_status(int tick) {
  return R"({"state":"ready","instance_id":31337,"gpu":"RTX 4090","progress":{"disk_usage":105,"disk_space":105,"cpu_util":)" +
         std::to_string(20 + tick * 7 % 50) + R"(,"gpu_util":)" + std::to_string(40 + tick * 3 % 30) +
         R"(,"start_date":1765843200}})";
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  int every_s = 60;
  int warm_up_min = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      minutes = 5;
      every_s = 30;
      warm_up_min = 1;
    } else if (i + 1 < argc && a == "--minutes") {
      minutes = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && a == "--every") {
      every_s = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && a == "--warm-up") {
      warm_up_min = std::max(0, std::atoi(argv[++i]));
    }
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run (see bench/README.md)\n");
    return 2;
  }

  bench::PrivateHome dir;

  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  std::unique_ptr<test::SyntheticPublisher> obs;
  if (auto error = bench::start_media(dir.path(), local, remote, obs); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  test::DashboardDouble dash;
  dash.script("/api/instance-info",
              test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url("ingest") + "\"}"});
  dash.script("/api/status", test::Answer{.body = instance_status(0)});
  auto pipeline = test::PipelineDouble::start();
  if (!pipeline) {
    std::fprintf(stderr, "pipeline double: %s\n", pipeline.error().c_str());
    return 1;
  }
  (*pipeline)->set_json("/languages", nlohmann::ordered_json{{"languages",
                                                              {{{"code", "de"}, {"name", "Deutsch"}},
                                                               {{"code", "en"}, {"name", "English"}},
                                                               {{"code", "fr"}, {"name", "Français"}}}}});
  (*pipeline)->set_json("/status", pipeline_status(1));

  // The six-key settings: the application moves the PIN and token into the keyring.
  const fs::path cfg_dir = dir.path() / "config" / "com.quorvel.bridge";
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json",
                   dump_compact(Json{{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                                     {"pipeline_url", (*pipeline)->base_url()}, {"bridge_token", "long-run"},
                                     {"admin_pin", "0000"}, {"ffmpeg_path", "/usr/bin/ffmpeg"}}));

  test::JsonLinesChild app(QUORVEL_TESTABLE, {});
  if (!app.wait_for([](const Json& l) { return l.contains("ready"); }, 60s) ||
      !bench::eventually_true(app, "return document.body.innerText.includes('Bridge verbinden')", 90s, 200ms)) {
    std::fprintf(stderr, "no window\n%s", app.stderr_tail().c_str());
    return 1;
  }
  bench::eval(app, "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Bridge verbinden').click(); return true;");
  if (!bench::eventually_true(app, "return document.body.innerText.includes('Stream aktiv') && document.body.innerText.includes('Live-Übersetzung')", 60s, 200ms)) {
    std::fprintf(stderr, "the bridge did not start streaming with the live card\n%s", app.stderr_tail().c_str());
    return 1;
  }

  // The event moves on: a new turn every 4 s, new instance figures every 5 s.
  std::atomic<bool> running{true};
  std::thread event([&] {
    for (int tick = 1; running; ++tick) {
      std::this_thread::sleep_for(1s);
      if (tick % 4 == 0) (*pipeline)->set_json("/status", pipeline_status(1 + tick / 4));
      if (tick % 5 == 0) dash.script("/api/status", test::Answer{.body = instance_status(tick)});
    }
  });

  std::printf("long-run: the window bridging for %d min, live card and instance card polling; memory in MiB every %d s\n\n",
              minutes, every_s);
  std::printf("| minute | tree PSS | tree anon | UI anon | web anon | network anon | forwarder anon | DOM nodes | log lines | window CPU %% | forwarder CPU %% |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::pair<double, double>> pss_after, anon_after, ui_after, web_after, network_after, forwarder_after;
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::minutes(minutes);
  double first_anon = -1, last_anon = -1;
  while (std::chrono::steady_clock::now() < end) {
    const auto s = bench::measure(app.pid(), std::chrono::seconds(every_s));
    const double minute = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
    if (s.tree_anon_mib == 0) {  // the window has exited: nothing more to sample
      std::printf("\nthe window exited before minute %.1f; its last output:\n%s\n", minute, app.stderr_tail(20).c_str());
      break;
    }
    long ui = 0, web = 0, network = 0, forwarder = 0;
    for (const auto& p : bench::tree(app.pid())) {
      const long anon = bench::anon_kib(p.pid) / 1024;
      if (p.pid == app.pid()) ui += anon;
      if (p.comm.starts_with("WebKitWebProces")) web += anon;
      if (p.comm.starts_with("WebKitNetworkPr")) network += anon;
      if (p.comm == "ffmpeg") forwarder += anon;
    }
    const auto nodes = bench::eval(app, "return document.getElementsByTagName('*').length");
    const auto lines = bench::eval(app, "return document.querySelectorAll('.log-box .line').length");
    std::printf("| %.1f | %ld | %ld | %ld | %ld | %ld | %ld | %s | %s | %.2f | %.2f |\n", minute, s.tree_pss_mib,
                s.tree_anon_mib, ui, web, network, forwarder, nodes ? nodes->dump().c_str() : "?",
                lines ? lines->dump().c_str() : "?", s.tree_cpu_pct - s.forwarder_cpu_pct, s.forwarder_cpu_pct);
    std::fflush(stdout);
    if (first_anon < 0) first_anon = static_cast<double>(s.tree_anon_mib);
    last_anon = static_cast<double>(s.tree_anon_mib);
    if (minute >= warm_up_min) {
      pss_after.emplace_back(minute, static_cast<double>(s.tree_pss_mib));
      anon_after.emplace_back(minute, static_cast<double>(s.tree_anon_mib));
      ui_after.emplace_back(minute, static_cast<double>(ui));
      web_after.emplace_back(minute, static_cast<double>(web));
      network_after.emplace_back(minute, static_cast<double>(network));
      forwarder_after.emplace_back(minute, static_cast<double>(forwarder));
    }
  }
  running = false;
  event.join();
  const bool still_streaming = bench::eval(app, "return document.body.innerText.includes('Stream aktiv')").value_or(false) == true;
  app.request({{"quit", true}}, 30s);
  app.wait_exit(30s);

  std::printf("\ntree anonymous memory: first sample %.0f MiB, last %.0f MiB; still streaming at the end: %s\n", first_anon, last_anon,
              still_streaming ? "yes" : "NO");
  std::printf("\n| growth after %d min of warm-up (%zu samples) | MiB per hour | goal |\n|---|---:|---|\n", warm_up_min,
              anon_after.size());
  std::printf("| tree anonymous memory | %.1f | < 5 |\n", slope_per_hour(anon_after));
  std::printf("| tree PSS (moves with other programs too) | %.1f | |\n", slope_per_hour(pss_after));
  std::printf("| UI process anonymous | %.1f | |\n", slope_per_hour(ui_after));
  std::printf("| web process anonymous | %.1f | |\n", slope_per_hour(web_after));
  std::printf("| network process anonymous | %.1f | |\n", slope_per_hour(network_after));
  std::printf("| forwarder anonymous | %.1f | |\n", slope_per_hour(forwarder_after));
  if (minutes < 30) {
    std::printf("\n(a run of %d minutes shows the shape only: PSS moves by a few MiB as WebKit's caches and the "
                "allocator settle, which a short slope magnifies)\n", minutes);
  }
  return 0;
}
