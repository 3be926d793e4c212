// ready-to-ingest: how long after the dashboard turns ready (the poll that sees it)
// the forwarder's first packets reach the ingest. The real core runs as
// quorvel-headless with Debian's ffmpeg as forwarder; a synthetic source publishes to
// a local nginx-rtmp; the ingest is a second nginx-rtmp that records what it gets, so
// the record file's growth shows when bytes arrive.
//
//   ready-to-ingest [--runs N] [--tick-ms N]
//
// The tick only spaces the polls (30 ticks per cycle); the forwarder starts in the
// cycle whose poll saw "ready", so the figure does not depend on it.
#include <algorithm>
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
#include "private_keyring.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

bool is_event(const Json& line, std::string_view text) {
  if (!line.contains("event")) return false;
  const Json& p = line["payload"];
  if (line["event"] == "log-line") return p["msg"] == text;
  return line["event"] == "status-changed" && p["message"] == text;
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double publish_ms = -1;  // the record file appears: the forwarder is publishing
  double media_ms = -1;    // it holds more than header and metadata: packets arrived
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int tick_ms = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--tick-ms") tick_ms = std::max(1, std::atoi(argv[i + 1]));
  }

  test::PrivateKeyring keyring;
  test::TempDir dir;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"TMPDIR", dir.path().string()},
                      {"HOME", dir.path().string()}};

  test::RtmpServer local(dir.path() / "local", test::free_port());
  test::RtmpServer remote(dir.path() / "remote", test::free_port());
  const fs::path records = dir.path() / "records";
  fs::create_directories(records);
  fs::permissions(records, fs::perms::all);
  // The ingest records every stream it is sent, unbuffered, one file per stream.
  test::write_text(dir.path() / "remote" / "nginx.conf",
                   "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                   "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                   "pid " + (dir.path() / "remote" / "nginx.pid").string() + ";\n"
                   "error_log " + (dir.path() / "remote" / "error.log").string() + " warn;\n"
                   "events { worker_connections 64; }\n"
                   "rtmp { access_log off; server { listen 127.0.0.1:" + std::to_string(remote.port()) +
                   "; application live { live on; idle_streams off; record all; record_path " + records.string() +
                   "; } } }\n");
  std::unique_ptr<test::SyntheticPublisher> obs;
  if (auto error = bench::start_media(dir.path(), local, remote, obs); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"starting"})"});
  test::JsonLinesChild core(QUORVEL_HEADLESS, {"--tick-ms", std::to_string(tick_ms)});
  const Json cfg = {{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()},
                    {"pipeline_url", "http://127.0.0.1:1"}, {"bridge_token", "bench"},
                    {"admin_pin", ""}, {"ffmpeg_path", "/usr/bin/ffmpeg"}};
  auto saved = core.request({{"cmd", "save_config"}, {"args", {{"cfg", cfg}}}});
  if (!saved || (*saved)["ok"] != true) {
    std::fprintf(stderr, "save_config failed: %s\n", saved ? saved->dump().c_str() : "no reply");
    return 1;
  }

  std::vector<Run> results;
  for (int r = 0; r < runs; ++r) {
    const std::string key = "ingest" + std::to_string(r);
    const fs::path record = records / (key + ".flv");
    dash.script("/api/instance-info", test::Answer{.body = R"({"state":"starting"})"});
    const size_t polls_before_start = dash.requests("/api/instance-info").size();
    core.request({{"cmd", "start_bridge"}});
    dash.wait_for_requests("/api/instance-info", polls_before_start + 1);

    // Ready from just after a poll was answered: the next poll, a whole cycle later, is
    // the one that sees it (none is in flight while the answer changes).
    const size_t just = dash.requests("/api/instance-info").size();
    dash.wait_for_requests("/api/instance-info", just + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms * 2));
    const size_t polls = dash.requests("/api/instance-info").size();
    dash.script("/api/instance-info",
                test::Answer{.body = R"({"state":"ready","rtmp_url":")" + remote.url(key) + "\"}"});
    while (dash.requests("/api/instance-info").size() == polls) std::this_thread::sleep_for(1ms);
    const auto seen = Clock::now();

    Run run;
    const auto give_up = seen + 30s;
    while (Clock::now() < give_up && run.media_ms < 0) {
      const auto n = size_of(record);
      if (n > 0 && run.publish_ms < 0) run.publish_ms = ms(Clock::now() - seen);
      // FLV header and the metadata tag are well under 1 KiB; a frame follows them.
      if (n > 1024) run.media_ms = ms(Clock::now() - seen);
      std::this_thread::sleep_for(2ms);
    }
    results.push_back(run);

    core.request({{"cmd", "stop_bridge"}});
    core.wait_for([](const Json& l) { return is_event(l, "Bridge beendet"); }, 30s);
  }
  core.close_input();
  core.wait_exit(20s);

  std::printf("ready-to-ingest: poll sees \"ready\" → bytes at the ingest (tick %d ms, %d runs)\n\n", tick_ms, runs);
  std::printf("| run | publishing (ms) | first packets (ms) |\n|---:|---:|---:|\n");
  std::vector<double> media;
  for (size_t i = 0; i < results.size(); ++i) {
    std::printf("| %zu | %.0f | %.0f |\n", i + 1, results[i].publish_ms, results[i].media_ms);
    if (results[i].media_ms >= 0) media.push_back(results[i].media_ms);
  }
  if (media.empty()) {
    std::printf("\nno run reached the ingest\n");
    return 1;
  }
  std::sort(media.begin(), media.end());
  std::printf("\nfirst packets: median %.0f ms, max %.0f ms (%zu of %d runs arrived)\n", media[media.size() / 2],
              media.back(), media.size(), runs);
  return media.size() == static_cast<size_t>(runs) ? 0 : 1;
}
