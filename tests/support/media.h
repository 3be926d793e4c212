#pragma once
// The media path on loopback for tests: private nginx-rtmp servers, a synthetic
// publisher (Debian's ffmpeg), and ffprobe to see what arrives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::test {

int free_port();
// The forwarder inherits stdin, and ffmpeg would read commands from a terminal: tests
// that run the real one give this process /dev/null as stdin.
void stdin_from_dev_null();
bool port_open(int port);

// The forwarder's end log line when ffmpeg exited by itself with a code other than 0,
// as it does when the ingest goes away: the number is the version's (Debian 12's ffmpeg
// 5.1 exits with 1, Debian 13's 7.1 with 224 for the broken pipe), so tests take any.
inline constexpr const char* kEndedWithFailure = R"(ffmpeg beendet \(rc=[1-9][0-9]*\))";

struct RtmpServerOptions {
  // Records every stream into this directory as KEY.flv, appending and unbuffered, so
  // the file's growth shows when media arrives (an ingest's own view of what it got).
  std::optional<std::filesystem::path> record_to{};
  // Also serves HTTP on this loopback port, every request answered 404: a real web
  // server that answers at once whatever it is sent.
  std::optional<int> http_port{};
};

// A private nginx with the RTMP module on one loopback port, application "live".
// start() after stop() starts it again with the same configuration.
class RtmpServer {
 public:
  RtmpServer(std::filesystem::path dir, int port, RtmpServerOptions options = {});
  ~RtmpServer();
  RtmpServer(const RtmpServer&) = delete;
  RtmpServer& operator=(const RtmpServer&) = delete;

  // Empty on success, else what went wrong (with nginx's error log).
  std::string start();
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& key) const;
  // The server's own process (nginx runs as one process here); -1 while not started.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::filesystem::path dir_;
  int port_;
  std::optional<Process> process_;
};

// What a publisher sends: whatever x264 makes of the test picture, or a constant rate
// (kConstantRateBps: 236 kbit/s video, CBR, and 64 kbit/s audio), for tests that
// compare figures with what was sent.
enum class PublishRate { Free, Constant };
inline constexpr std::uint64_t kConstantRateBps = 300'000;

// ffmpeg publishing test video (30 frames/s, a key frame every `gop_frames`) and a sine
// tone in real time to `url` until destroyed.
class SyntheticPublisher {
 public:
  explicit SyntheticPublisher(const std::string& url, PublishRate rate = PublishRate::Free, int gop_frames = 30);
  ~SyntheticPublisher();
  bool running();

 private:
  std::optional<Process> process_;
};

// The stream kinds ffprobe finds at `url` ("audio", "video"), sorted; empty when none.
std::vector<std::string> probe_streams(const std::filesystem::path& scratch, const std::string& url);
// Whether both audio and video can be read at `url` within `limit`.
bool probe_until(const std::filesystem::path& scratch, const std::string& url, std::chrono::seconds limit);

}  // namespace quorvel::test
