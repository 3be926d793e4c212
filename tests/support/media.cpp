/*
 * Drives a live stream through child processes on loopback. A test takes a port from the kernel, a
 * server object writes an nginx configuration for it and starts nginx, and an ffmpeg child
 * publishes to the server's URL. The probes then run ffprobe against that URL and reduce its
 * output to a sorted list of stream kinds. The server and the publisher each own their child and
 * end it on destruction, while a probe waits for its own before returning.
 */
#include "media.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "bridge/sidecar.h"
#include "test_support.h"

namespace quorvel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds to port 0, so the kernel picks the number, and getsockname() writes it back into `addr`.
// The socket is closed before returning, so nothing holds the port until the caller's server binds
// it.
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

void stdin_from_dev_null() {
  // O_CLOEXEC covers only this descriptor: the copy dup2() puts on stdin does not carry the flag,
  // so child processes inherit it.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) return;
  ::dup2(null_in, STDIN_FILENO);
  ::close(null_in);
}

// Makes a real connection and drops it at once, so the server under test sees a client that
// connects and leaves.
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

// Only prepares directories and nginx.conf; nothing listens until start(), which reads the same
// file each time.
RtmpServer::RtmpServer(fs::path dir, int port, RtmpServerOptions options) : dir_(std::move(dir)), port_(port) {
  fs::create_directories(dir_);
  std::string record = "record off;";
  if (options.record_to) {
    // nginx may run its worker as another user: the directory is open to it.
    fs::create_directories(*options.record_to);
    fs::permissions(*options.record_to, fs::perms::all);
    record = "record all; record_append on; record_path " + options.record_to->string() + ";";
  }
  // Debian's nginx keeps its HTTP temporary files under /var/lib/nginx, which only root
  // may write: this server keeps them in its own directory.
  std::string http;
  // Without an HTTP port `http` stays empty and the configuration has no http block. `temp` is a
  // name prefix: for directory /t/s the paths become /t/s/http-body, /t/s/http-proxy and so on.
  if (options.http_port) {
    const std::string temp = (dir_ / "http-").string();
    http = "http { access_log off; client_body_temp_path " + temp + "body; proxy_temp_path " + temp +
           "proxy; fastcgi_temp_path " + temp + "fastcgi; uwsgi_temp_path " + temp + "uwsgi; scgi_temp_path " + temp +
           "scgi; server { listen 127.0.0.1:" + std::to_string(*options.http_port) + "; return 404; } }\n";
  }
  // `idle_streams off`: when the publisher leaves, players are dropped instead of
  // being kept waiting, as mediamtx does. `access_log off`: the RTMP module's default
  // log is Debian's /var/log/nginx/access.log, which only root may open.
  write_text(dir_ / "nginx.conf",
             "load_module " + NginxRtmpPaths{}.module.string() + ";\n"
             "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             "pid " + (dir_ / "nginx.pid").string() + ";\n"
             "error_log " + (dir_ / "error.log").string() + " warn;\n"
             "events { worker_connections 64; }\n"
             "rtmp { access_log off; server { listen 127.0.0.1:" + std::to_string(port_) +
             "; application live { live on; idle_streams off; " + record + " } } }\n" + http);
}

RtmpServer::~RtmpServer() { stop(); }

std::string RtmpServer::start() {
  // Where Debian installs it, as the application looks for it: /usr/sbin is not on
  // every user's PATH.
  auto p = Process::spawn(NginxRtmpPaths{}.binary.string(),
                          {"-p", dir_.string() + "/", "-e", (dir_ / "error.log").string(), "-c",
                           (dir_ / "nginx.conf").string()},
                          {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!p) return "nginx: " + p.error();
  process_.emplace(std::move(*p));
  // Polls the port as the sign of readiness: 200 tries 50 ms apart, about 10 s in all.
  for (int i = 0; i < 200; ++i) {
    if (port_open(port_)) return {};
    std::this_thread::sleep_for(50ms);
  }
  // `process_` stays set here, so stop() or the destructor still ends the child.
  return "nginx did not listen: " + read_text(dir_ / "error.log");
}

void RtmpServer::stop() {
  if (!process_) return;
  (void)process_->kill();
  (void)process_->wait();
  // Emptying it makes a second stop(), such as the destructor's, do nothing, and pid() return -1
  // again.
  process_.reset();
}

std::string RtmpServer::url(const std::string& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
}

SyntheticPublisher::SyntheticPublisher(const std::string& url, PublishRate rate, int gop_frames) {
  // No scene-cut key frames: the interval is exactly the one asked for.
  const std::string gop = std::to_string(gop_frames);
  // The list ends inside the second input's options; each branch below completes it with its own
  // "-i".
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=size=640x360:rate=30", "-f", "lavfi"};
  if (rate == PublishRate::Constant) {
    // Equal minimum, maximum and target rates with nal-hrd=cbr make x264 pad simple pictures up to
    // the rate. 236k video plus 64k audio gives the 300,000 bit/s of kConstantRateBps.
    args.insert(args.end(), {"-i", "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset", "veryfast",
                             "-tune", "zerolatency", "-g", gop, "-sc_threshold", "0", "-b:v", "236k", "-minrate", "236k", "-maxrate",
                             "236k", "-bufsize", "236k", "-x264-params", "nal-hrd=cbr", "-c:a", "aac", "-b:a", "64k"});
  } else {
    args.insert(args.end(), {"-i", "sine=frequency=440", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                             "zerolatency", "-g", gop, "-sc_threshold", "0", "-c:a", "aac"});
  }
  args.insert(args.end(), {"-f", "flv", url});
  auto p = Process::spawn("ffmpeg", args, {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  // A failed spawn is not reported here; it shows as running() returning false.
  if (p) process_.emplace(std::move(*p));
}

SyntheticPublisher::~SyntheticPublisher() {
  if (!process_) return;
  (void)process_->kill();
  (void)process_->wait();
}

bool SyntheticPublisher::running() {
  if (!process_) return false;
  auto status = process_->try_wait();
  // True only when the query succeeded and holds no exit status yet; a failed query counts as not
  // running.
  return status && !status->has_value();
}

std::vector<std::string> probe_streams(const fs::path& scratch, const std::string& url) {
  const fs::path out = scratch / "probe.txt";
  // Removes the previous probe's result, so that a probe that writes nothing cannot pass off old
  // streams as its own.
  fs::remove(out);
  // -rw_timeout is in microseconds: a read that stalls for 8 s ends the probe.
  auto p = Process::spawn("ffprobe", {"-v", "error", "-rw_timeout", "8000000", "-show_entries", "stream=codec_type",
                                      "-of", "csv=p=0", "-o", out.string(), url},
                          {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!p) return {};
  (void)p->wait();
  std::vector<std::string> kinds;
  std::istringstream in(read_text(out));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) kinds.push_back(line);
  }
  // Gives a fixed order whichever stream comes first, which the comparison in probe_until() relies
  // on.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

bool probe_until(const fs::path& scratch, const std::string& url, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The limit is checked only between probes, so one begun just before the end still runs to
  // completion. A limit of zero returns false without probing.
  while (std::chrono::steady_clock::now() < end) {
    // An exact match: a second audio stream, or video alone, does not count.
    if (probe_streams(scratch, url) == std::vector<std::string>{"audio", "video"}) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

}  // namespace quorvel::test
