// relay-meter: what the relay meter costs and what it buys, on the real media path
// (Debian's ffmpeg publishing to a local nginx-rtmp, the bridge's forwarder relaying to
// a second one, the dashboard double naming it; the core in this process with the
// application's one-second tick).
//
//   relay-meter [--starts 10] [--seconds 60] [--rounds 2] [--freezes 3]
//
// 0. The start: the forwarder's command started by hand `starts` times, its counters read
//    every 20 ms: when the ingest acknowledges its first bytes (the RTMP handshake) and
//    when it has taken the first 10 kB (media). This decides how long the rate line may
//    say "Verbinde mit dem Ingest..." before it turns amber.
// 1. Cost: the bridge streams in rounds of `seconds` with the meter off and on in turn
//    (off, on, off, on, …); the CPU time of this process (supervisor, forwarder
//    watcher and log reader, the meter's thread; not ffmpeg) per round, as % of one
//    core, side by side. Beside it the time one reading of the forwarder's counters
//    takes, from 1000 readings.
// 2. A frozen ingest (SIGSTOP): seconds from the freeze to the stall's log line, and to
//    the new forwarder's start, `freezes` times.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "bridge/forwarder.h"
#include "bridge/relay_meter.h"
#include "bridge/supervisor.h"
#include "dashboard/dashboard_api.h"
#include "dashboard_double.h"
#include "media.h"
#include "platform/tcp_counters.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Children of this process named ffmpeg with `url` among their arguments.
pid_t forwarder_to(const std::string& url) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(url) != std::string::npos) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

struct Scene {
  test::TempDir dir;
  test::RtmpServer local{dir.path() / "local", test::free_port()};
  test::RtmpServer remote{dir.path() / "remote", test::free_port()};
  std::unique_ptr<test::SyntheticPublisher> publisher;
  test::DashboardDouble dash;
  Config cfg = Config::defaults();

  bool start() {
    if (!local.start().empty() || !remote.start().empty()) return false;
    publisher = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
    if (!test::probe_until(dir.path(), local.url("obs"), 30s)) return false;
    dash.script("/api/instance-info",
                test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url("ingest") + "\"}"});
    cfg.local_rtmp = local.url("obs");
    cfg.dashboard_url = dash.base_url();
    cfg.ffmpeg_path = "/usr/bin/ffmpeg";
    return true;
  }
};

// One bridge run with the meter on or off, as start_bridge starts it.
class Run {
 public:
  Run(test::TestApp& t, const Config& cfg, bool meter) : t_(t) {
    t.app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own_); });
    thread_ = std::thread([this, cfg, meter] {
      run_bridge_loop(t_.app, cfg, own_, StopToken{},
                      [this](std::chrono::milliseconds timeout) {
                        return HttpClient::create(dashboard_client_options(t_.app, timeout));
                      },
                      RelayMeterOptions{.enabled = meter});
    });
  }
  ~Run() {
    (void)stop_bridge(t_.app);
    thread_.join();
  }

 private:
  test::TestApp& t_;
  StopSource own_;
  std::thread thread_;
};

int arg(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

// Seconds from the start to the ingest's first acknowledged bytes and to its first
// 10 kB, for one forwarder started by hand; negative when not seen within 15 s.
std::pair<double, double> first_acks(const Config& cfg, const std::string& ingest) {
  auto p = Process::spawn(cfg.ffmpeg_path.value_or("ffmpeg"), ffmpeg_arguments(cfg, ingest),
                          {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!p) return {-1, -1};
  const auto t0 = Clock::now();
  const PeerMatch local = PeerMatch::of_url(cfg.local_rtmp, ThisMachine::read());
  double first = -1;
  double media = -1;
  while (Clock::now() - t0 < 15s && media < 0) {
    std::uint64_t acked = 0;
    for (const auto& c : read_tcp_counters(p->pid()).value_or(std::vector<TcpConnectionCounters>{})) {
      if (!local.matches(c.peer)) acked += c.bytes_acked;
    }
    if (acked > 1 && first < 0) first = seconds(Clock::now() - t0);
    if (acked > 10'000) media = seconds(Clock::now() - t0);
    std::this_thread::sleep_for(20ms);
  }
  (void)p->kill();
  (void)p->wait();
  return {first, media};
}

int main(int argc, char** argv) {
  const int starts = arg(argc, argv, "--starts", 10);
  const int round_seconds = arg(argc, argv, "--seconds", 60);
  const int rounds = arg(argc, argv, "--rounds", 2);
  const int freezes = arg(argc, argv, "--freezes", 3);
  test::stdin_from_dev_null();

  Scene scene;
  if (!scene.start()) {
    std::fprintf(stderr, "relay-meter: the media path did not start\n");
    return 1;
  }
  const std::string ingest = scene.remote.url("ingest");

  std::printf("forwarder start → ingest's acknowledgements (%d starts, 20 ms readings)\n", starts);
  std::printf("%-6s %16s %18s\n", "start", "first bytes", "first 10 kB");
  std::vector<double> firsts;
  std::vector<double> medias;
  for (int i = 1; i <= starts; ++i) {
    const auto [first, media] = first_acks(scene.cfg, ingest);
    std::printf("%-6d %15.2fs %17.2fs\n", i, first, media);
    if (first >= 0) firsts.push_back(first);
    if (media >= 0) medias.push_back(media);
    std::this_thread::sleep_for(1s);  // the ingest lets the last publisher go
  }
  if (!firsts.empty() && !medias.empty()) {
    std::printf("%-6s %7.2f–%.2fs %10.2f–%.2fs\n\n", "range", *std::min_element(firsts.begin(), firsts.end()),
                *std::max_element(firsts.begin(), firsts.end()), *std::min_element(medias.begin(), medias.end()),
                *std::max_element(medias.begin(), medias.end()));
  }
  std::fflush(stdout);

  std::printf("relay meter: the bridge's CPU while streaming (%d s rounds, %% of one core; ffmpeg not counted)\n",
              round_seconds);
  std::printf("%-6s %12s %12s\n", "round", "meter off", "meter on");
  std::vector<double> off_pct;
  std::vector<double> on_pct;
  double read_us = 0;
  double group_us = 0;
  double server_us = 0;
  for (int r = 1; r <= rounds; ++r) {
    double pct[2] = {0, 0};
    for (const bool meter : {false, true}) {
      test::TestApp t(App::kDefaultTick, scene.cfg);
      Run run(t, scene.cfg, meter);
      // Measured once the forwarder relays: from 5 s after its start.
      if (!t.shell.wait_for([&](const auto& ev) { return test::count_log(ev, "ffmpeg → " + ingest) >= 1; }, 30s)) {
        std::fprintf(stderr, "relay-meter: no forwarder started\n");
        return 1;
      }
      std::this_thread::sleep_for(5s);
      const double cpu0 = cpu_seconds_self();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(round_seconds));
      pct[meter ? 1 : 0] = 100.0 * (cpu_seconds_self() - cpu0) / seconds(Clock::now() - t0);
      if (meter && r == 1) {
        const pid_t pid = forwarder_to(ingest);
        // CPU time of this thread (the system calls included), not the clock: on a busy
        // machine the clock also counts the waits for a core.
        const double r0 = thread_cpu_seconds();
        size_t connections = 0;
        for (int i = 0; i < 1000; ++i) connections = read_tcp_counters(pid).value_or(std::vector<TcpConnectionCounters>{}).size();
        read_us = (thread_cpu_seconds() - r0) * 1e6 / 1000;
        if (connections != 2) std::fprintf(stderr, "relay-meter: %zu connections read, 2 expected\n", connections);
        // What one sample costs now: the forwarder's whole group (a scan of /proc for its
        // members) and the local server's side (a table dump).
        if (auto group = ProcessGroupTcp::of_leader(pid)) {
          const double g0 = thread_cpu_seconds();
          for (int i = 0; i < 200; ++i) (void)group->read();
          group_us = (thread_cpu_seconds() - g0) * 1e6 / 200;
        }
        const auto port = static_cast<std::uint16_t>(endpoint_of(scene.cfg.local_rtmp).port);
        const double s0 = thread_cpu_seconds();
        for (int i = 0; i < 200; ++i) (void)read_tcp_connections_on_port(port);
        server_us = (thread_cpu_seconds() - s0) * 1e6 / 200;
      }
    }
    off_pct.push_back(pct[0]);
    on_pct.push_back(pct[1]);
    std::printf("%-6d %11.3f%% %11.3f%%\n", r, pct[0], pct[1]);
    std::fflush(stdout);
  }
  const auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  std::printf("%-6s %11.3f%% %11.3f%%   difference %+.3f%% of a core\n", "mean", mean(off_pct), mean(on_pct),
              mean(on_pct) - mean(off_pct));
  std::printf("one reading of the forwarder's counters: %.1f µs of CPU (once a second: %.4f%% of a core)\n\n", read_us,
              read_us / 1e4);
  std::printf("one sample as the meter takes it: the forwarder's group %.1f µs, the server's side %.1f µs of CPU "
              "(once a second: %.4f%% of a core)\n\n",
              group_us, server_us, (group_us + server_us) / 1e4);
  std::fflush(stdout);

  std::printf("frozen ingest (SIGSTOP), the application's one-second tick\n");
  std::printf("%-6s %16s %20s %18s\n", "freeze", "stall logged", "new forwarder start", "stream back after");
  const pid_t ingest_pid = scene.remote.pid();
  for (int f = 1; f <= freezes; ++f) {
    test::TestApp t(App::kDefaultTick, scene.cfg);
    Run run(t, scene.cfg, true);
    const auto flowing = [&](Clock::time_point after) {
      return t.shell.wait_for(
          [&](const auto& ev) {
            for (const auto& e : ev) {
              if (e.name == "relay-meter" && e.payload.at("state") == "flowing" && Clock::now() > after) return true;
            }
            return false;
          },
          60s);
    };
    if (!flowing(Clock::now())) {
      std::fprintf(stderr, "relay-meter: the relay never flowed\n");
      return 1;
    }
    std::this_thread::sleep_for(10s);
    const size_t events_before = t.shell.events().size();
    ::kill(ingest_pid, SIGSTOP);
    const auto frozen = Clock::now();
    Clock::time_point stalled{};
    Clock::time_point restarted{};
    const bool seen = t.shell.wait_for(
        [&](const auto& ev) {
          for (size_t i = events_before; i < ev.size(); ++i) {
            const std::string d = test::describe(ev[i]);
            if (stalled == Clock::time_point{} && d.starts_with("warn ffmpeg hängt")) stalled = Clock::now();
            if (stalled != Clock::time_point{} && d.starts_with("ok ffmpeg → ")) {
              restarted = Clock::now();
              return true;
            }
          }
          return false;
        },
        60s);
    ::kill(ingest_pid, SIGCONT);
    const auto thawed = Clock::now();
    // The ingest back: the next reading that shows it taking data.
    size_t seen_events = t.shell.events().size();
    Clock::time_point back{};
    t.shell.wait_for(
        [&](const auto& ev) {
          for (size_t i = seen_events; i < ev.size(); ++i) {
            if (ev[i].name == "relay-meter" && ev[i].payload.at("state") == "flowing") {
              back = Clock::now();
              return true;
            }
          }
          seen_events = ev.size();
          return false;
        },
        60s);
    if (!seen) {
      std::printf("%-6d %16s\n", f, "not seen in 60 s");
      continue;
    }
    std::printf("%-6d %15.1fs %19.1fs %17.1fs\n", f, seconds(stalled - frozen), seconds(restarted - frozen),
                back == Clock::time_point{} ? -1.0 : seconds(back - thawed));
    std::fflush(stdout);
  }
  return 0;
}
