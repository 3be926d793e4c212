// app-footprint: the real application (its test build, which adds only a control
// channel on stdin) under Xvfb — time to first paint, then resident memory and CPU of
// the core process and of its whole process tree (WebKit's web and network processes,
// the forwarder) while idle and while bridging a live stream, beside a plain ffmpeg
// relay of the same stream started by hand.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- app-footprint [--seconds N]
//
// Memory is VmRSS (shared pages count in every process of the tree, so the tree's sum
// overstates it) and Pss (shared pages split between the sharers). CPU is user+system
// time over the window, as a percentage of one core. A run of quorvel-headless with
// the same settings shows what the core costs without the window drawing the page.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_double.h"
#include "json_lines_child.h"
#include "media.h"
#include "private_keyring.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;

namespace {

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  std::string comm;
  double cpu_seconds;  // utime + stime
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return std::nullopt;
  // After the name: state(0) ppid(1) … utime(11) stime(12).
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcInfo{pid, static_cast<pid_t>(std::stol(f[1])), text.substr(open + 1, close - open - 1),
                  (std::stod(f[11]) + std::stod(f[12])) / hz};
}

// `root` and every process below it.
std::vector<ProcInfo> tree(pid_t root) {
  std::vector<ProcInfo> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto p = read_proc(std::stoi(name))) all.push_back(*p);
  }
  std::vector<ProcInfo> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& info : all) {
      if (info.pid == p) out.push_back(info);
      if (info.ppid == p) frontier.push_back(info.pid);
    }
  }
  return out;
}

long status_kib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}
long rss_kib(pid_t pid) { return status_kib(pid, "status", "VmRSS:"); }
long pss_kib(pid_t pid) { return status_kib(pid, "smaps_rollup", "Pss:"); }

struct Sample {
  double core_cpu_pct = 0;
  double tree_cpu_pct = 0;
  double forwarder_cpu_pct = 0;
  long core_rss_mib = 0;
  long tree_rss_mib = 0;
  long tree_pss_mib = 0;
  long forwarder_rss_mib = 0;
  size_t processes = 0;
};

// CPU over `window`, memory at its end. A process named ffmpeg in the tree is the
// forwarder.
Sample measure(pid_t root, std::chrono::seconds window) {
  auto cpu_of = [](const std::vector<ProcInfo>& procs) {
    std::map<pid_t, ProcInfo> m;
    for (const auto& p : procs) m.emplace(p.pid, p);
    return m;
  };
  const auto before = cpu_of(tree(root));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto after_list = tree(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Sample s;
  s.processes = after_list.size();
  for (const auto& p : after_list) {
    const auto it = before.find(p.pid);
    const double used = p.cpu_seconds - (it == before.end() ? 0.0 : it->second.cpu_seconds);
    const double pct = 100.0 * used / wall;
    s.tree_cpu_pct += pct;
    if (p.pid == root) s.core_cpu_pct = pct;
    if (p.comm == "ffmpeg") {
      s.forwarder_cpu_pct += pct;
      s.forwarder_rss_mib += rss_kib(p.pid) / 1024;
    }
    s.tree_rss_mib += rss_kib(p.pid);
    s.tree_pss_mib += pss_kib(p.pid);
  }
  s.tree_rss_mib /= 1024;
  s.tree_pss_mib /= 1024;
  s.core_rss_mib = rss_kib(root) / 1024;
  return s;
}

std::optional<Json> eval(test::JsonLinesChild& app, const std::string& body) {
  auto reply = app.request({{"eval", body}}, 30s);
  if (!reply || (*reply)["ok"] != true) return std::nullopt;
  return (*reply)["value"];
}

bool eventually_true(test::JsonLinesChild& app, const std::string& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = eval(app, condition); v && *v == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

double ms_since(std::chrono::system_clock::time_point t0, double epoch_ms) {
  return epoch_ms - std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run (see bench/README.md)\n");
    return 2;
  }
  const auto window = std::chrono::seconds(seconds);

  test::PrivateKeyring keyring;
  test::TempDir dir;
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                      {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
                      {"HOME", dir.path().string()},
                      {"TMPDIR", dir.path().string()}};

  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  for (auto* server : {&local, &remote}) {
    if (auto error = server->start(); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  test::SyntheticPublisher obs(local.url("obs"));
  if (!test::probe_until(dir.path(), local.url("obs"), 30s)) {
    std::fprintf(stderr, "the synthetic source did not start\n");
    return 1;
  }
  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"starting"})"});

  const fs::path cfg_dir = dir.path() / "config" / "com.quorvel.bridge";
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json",
                   dump_compact(Json{{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                                     {"pipeline_url", "http://127.0.0.1:1"}, {"ffmpeg_path", "/usr/bin/ffmpeg"}}));

  // --- start-up and first paint ---
  const auto wall0 = std::chrono::system_clock::now();
  const auto mono0 = std::chrono::steady_clock::now();
  auto app = std::make_unique<test::JsonLinesChild>(QUORVEL_TESTABLE, std::vector<std::string>{});
  if (!app->wait_for([](const Json& l) { return l.contains("ready"); }, 60s)) {
    std::fprintf(stderr, "no window\n%s", app->stderr_tail().c_str());
    return 1;
  }
  const double window_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mono0).count();
  if (!eventually_true(*app, "return document.readyState === 'complete' && document.body.innerText.includes('Bridge verbinden')", 90s)) {
    std::fprintf(stderr, "page did not load\n");
    return 1;
  }
  const double loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mono0).count();
  const auto paint = eval(*app,
                          "const p = performance.getEntriesByType('paint');"
                          "const f = p.find(e => e.name === 'first-contentful-paint') || p[0];"
                          "return f ? performance.timeOrigin + f.startTime : null;");
  const double fcp_ms = paint && paint->is_number() ? ms_since(wall0, paint->get<double>()) : -1;
  const pid_t core = app->pid();

  // --- idle: the window open, the bridge stopped ---
  std::this_thread::sleep_for(3s);  // let WebKit's start-up work settle
  const Sample idle = measure(core, window);

  // --- bridging: the page's button, the dashboard ready ---
  dash.script("/api/instance-info",
              test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url("ingest") + "\"}"});
  eval(*app, "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Bridge verbinden').click(); return true;");
  if (!eventually_true(*app, "return document.body.innerText.includes('Stream aktiv')", 60s)) {
    std::fprintf(stderr, "the bridge did not start streaming\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the forwarder's input analysis
  const Sample bridging = measure(core, window);
  app->request({{"quit", true}}, 30s);
  app->wait_exit(30s);
  app.reset();

  // --- the same core without a window (quorvel-headless, the real one-second tick):
  // tells the core's own work apart from the window's drawing of the page ---
  Sample headless;
  {
    test::JsonLinesChild tool(QUORVEL_HEADLESS, {});
    const Json cfg = {{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                      {"pipeline_url", "http://127.0.0.1:1"}, {"bridge_token", ""},
                      {"admin_pin", ""}, {"ffmpeg_path", "/usr/bin/ffmpeg"}};
    tool.request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
    tool.request({{"cmd", "start_bridge"}});
    if (!tool.wait_for([](const Json& l) { return l.contains("event") && l["payload"].value("message", "") == "Stream aktiv"; }, 60s)) {
      std::fprintf(stderr, "the headless bridge did not start streaming\n");
      return 1;
    }
    std::this_thread::sleep_for(5s);
    headless = measure(tool.pid(), window);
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
    relay = measure(by_hand->pid(), window);
    (void)by_hand->kill();
    (void)by_hand->wait();
  }

  std::printf("app-footprint: the real window under Xvfb, CPU over %d s (%% of one core)\n\n", seconds);
  std::printf("| start-up | ms |\n|---|---:|\n");
  std::printf("| process start → window created | %.0f |\n", window_ms);
  std::printf("| process start → first contentful paint | %.0f |\n", fcp_ms);
  std::printf("| process start → page loaded (seen by polling) | %.0f |\n\n", loaded_ms);
  std::printf("| phase | core RSS MiB | tree RSS MiB | tree PSS MiB | processes | core CPU %% | tree CPU %% | ffmpeg CPU %% | ffmpeg RSS MiB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  auto row = [](const char* name, const Sample& s) {
    std::printf("| %s | %ld | %ld | %ld | %zu | %.2f | %.2f | %.2f | %ld |\n", name, s.core_rss_mib, s.tree_rss_mib,
                s.tree_pss_mib, s.processes, s.core_cpu_pct, s.tree_cpu_pct, s.forwarder_cpu_pct, s.forwarder_rss_mib);
  };
  row("idle", idle);
  row("bridging", bridging);
  row("bridging, headless core (no window)", headless);
  relay.forwarder_cpu_pct = relay.core_cpu_pct;
  relay.forwarder_rss_mib = relay.core_rss_mib;
  row("ffmpeg relay by hand", relay);
  if (relay.core_cpu_pct > 0) {
    std::printf("\ncore CPU while bridging = %.1f %% of the hand-run ffmpeg relay's CPU "
                "(headless core: %.1f %%)\n",
                100.0 * bridging.core_cpu_pct / relay.core_cpu_pct, 100.0 * headless.core_cpu_pct / relay.core_cpu_pct);
  }
  return 0;
}
