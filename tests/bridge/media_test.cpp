// The real media path: Debian's ffmpeg publishes a synthetic stream to one nginx-rtmp
// (standing in for the local server), the bridge's forwarder relays it to a second
// one (the remote ingest the dashboard double names), and ffprobe looks at what
// arrives there. Then the ingest goes away and comes back.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge/supervisor.h"
#include "core/lifecycle.h"
#include "dashboard_double.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A private nginx with the RTMP module on one loopback port, application "live".
class RtmpServer {
 public:
  RtmpServer(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {
    fs::create_directories(dir_);
    test::write_text(dir_ / "nginx.conf",
                     "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                     "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                     "pid " + (dir_ / "nginx.pid").string() + ";\n"
                     "error_log " + (dir_ / "error.log").string() + " warn;\n"
                     "events { worker_connections 64; }\n"
                     "rtmp { server { listen 127.0.0.1:" + std::to_string(port_) +
                     "; application live { live on; } } }\n");
  }
  ~RtmpServer() { stop(); }

  void start() {
    auto p = Process::spawn("nginx", {"-p", dir_.string() + "/", "-e", (dir_ / "error.log").string(),
                                      "-c", (dir_ / "nginx.conf").string()},
                            {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
    ASSERT_TRUE(p.has_value()) << p.error();
    process_.emplace(std::move(*p));
    ASSERT_TRUE(test::eventually([&] { return port_open(port_); })) << test::read_text(dir_ / "error.log");
  }

  void stop() {
    if (!process_) return;
    (void)process_->kill();
    (void)process_->wait();
    process_.reset();
  }

  std::string url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }

 private:
  fs::path dir_;
  int port_;
  std::optional<Process> process_;
};

// The stream kinds ffprobe finds at `url` ("audio", "video"), sorted; empty when none.
std::vector<std::string> probe(const fs::path& dir, const std::string& url) {
  const fs::path out = dir / "probe.txt";
  fs::remove(out);
  auto p = Process::spawn("ffprobe", {"-v", "error", "-rw_timeout", "8000000", "-show_entries",
                                      "stream=codec_type", "-of", "csv=p=0", "-o", out.string(), url},
                          {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!p) return {};
  (void)p->wait();
  std::vector<std::string> kinds;
  std::istringstream in(test::read_text(out));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) kinds.push_back(line);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

bool probe_until(const fs::path& dir, const std::string& url, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe(dir, url) == std::vector<std::string>{"audio", "video"}) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

std::string joined_logs(const test::RecordingShell& shell) {
  std::string s;
  for (const auto& m : shell.log_messages()) s += "  " + m + "\n";
  return s;
}

// How often the log line `msg` occurs among `events` (the view wait_for hands over).
size_t count(const std::vector<test::RecordedEvent>& events, std::string_view msg) {
  size_t n = 0;
  for (const auto& e : events) n += e.name == "log-line" && e.payload["msg"] == msg ? 1 : 0;
  return n;
}

TEST(Media, RelaysVideoAndAudioAndRecoversWhenTheIngestReturns) {
  // The forwarder inherits stdin; ffmpeg would read commands from a terminal.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_in, 0);
  ASSERT_EQ(::dup2(null_in, STDIN_FILENO), STDIN_FILENO);
  ::close(null_in);

  test::TempDir dir;
  RtmpServer local(dir.path() / "local", free_port());
  RtmpServer remote(dir.path() / "remote", free_port());
  local.start();
  remote.start();

  auto publisher = Process::spawn(
      "ffmpeg", {"-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f",
                 "lavfi", "-i", "sine", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                 "zerolatency", "-g", "30", "-c:a", "aac", "-f", "flv", local.url("obs")},
      {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(publisher.has_value()) << publisher.error();
  // Ended also when an assertion below returns early.
  std::unique_ptr<Process, void (*)(Process*)> publisher_guard(&*publisher, [](Process* p) {
    (void)p->kill();
    (void)p->wait();
  });

  test::DashboardDouble dash;
  dash.script("/api/instance-info",
              test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" +
                                                   remote.url("ingest") + R"("})"});
  Config cfg = Config::defaults();
  cfg.local_rtmp = local.url("obs");
  cfg.dashboard_url = dash.base_url();
  cfg.ffmpeg_path.reset();  // the real program choice: nothing next to us, so PATH
  {
    test::TestApp t(100ms, cfg);  // a 3-second cycle
    ASSERT_TRUE(start_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return count(ev, "ffmpeg → " + remote.url("ingest")) >= 1; }, 20s));

    EXPECT_TRUE(probe_until(dir.path(), remote.url("ingest"), 30s))
        << "video and audio arrive at the ingest";

    // The ingest goes away: the forwarder exits with code 1 and is replaced each cycle.
    remote.stop();
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return count(ev, "ffmpeg beendet (rc=1)") >= 1; }, 30s))
        << joined_logs(t.shell);
    const size_t starts_before = count(t.shell.events(), "ffmpeg → " + remote.url("ingest"));

    // It comes back: a later forwarder reaches it and the stream flows again.
    remote.start();
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) {
          return count(ev, "ffmpeg → " + remote.url("ingest")) > starts_before;
        },
        30s));
    EXPECT_TRUE(probe_until(dir.path(), remote.url("ingest"), 40s)) << "recovered";

    ASSERT_TRUE(stop_bridge(t.app).has_value());
    ASSERT_TRUE(t.shell.wait_for(
        [&](const auto& ev) { return count(ev, "Bridge beendet") == 1; }, 10s));
    quorvel::shutdown(t.app);
  }
  publisher_guard.reset();
  EXPECT_EQ(test::zombie_children(), 0);
}

}  // namespace
}  // namespace quorvel
