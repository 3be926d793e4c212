#pragma once
// The page's reads of the pipeline service, made by the shell on the page's behalf.
// WKWebView has no CORS allow-list: a page on app://localhost may read another origin
// only when that service sends Access-Control-Allow-Origin. The Mac shell therefore
// answers the page's cross-origin GETs itself — for the configured pipeline origin and
// the built-in default only, without credentials, bounded in time and size, through
// PipelineRelay below (the footprint bench's floor measures the same path on Linux).
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/stop.h"

namespace quorvel {

// The page gives up on a read after at most 5 s; a relayed read ends no later.
inline constexpr std::chrono::milliseconds kRelayTimeout{5000};
inline constexpr std::size_t kRelayMaxBody = std::size_t{2} << 20;

// Whether `url` is an http(s) URL on the origin (scheme, host, port) of one of `bases`.
bool relay_allows(std::string_view url, const std::vector<std::string>& bases);

// The pipeline URL the settings hold after a command of the page, as far as the
// command tells: `get_config` answers the settings, a `save_config` that succeeded
// stored its `cfg` (without a pipeline URL: the built-in default, which the relay
// allows anyway, so ""). Any other command, or a failed one, tells nothing. The Mac
// shell keeps this URL itself, so a relayed read never waits on the command lane.
std::optional<std::string> pipeline_url_after(std::string_view command, const Json& args,
                                              const std::expected<Json, std::string>& result);

class HttpClient;

// Relayed reads off the caller's thread, each on a thread of its own, so a service that
// hangs holds up only its own read (for at most the time-out), never the window's main
// loop, a command or another read. A finished read leaves its client (and with it the
// kept-alive connection) for the next one.
//
// What goes back to the page's script:
//   {"refused":true}                     not ours to read: the page fetches as it would
//   {"status":200,"body":"…"}            the service's answer (any status)
//   {"error":"…"}                        no answer (connection, time-out, body too large)
class PipelineRelay {
 public:
  explicit PipelineRelay(std::chrono::milliseconds timeout = kRelayTimeout);
  PipelineRelay(const PipelineRelay&) = delete;
  PipelineRelay& operator=(const PipelineRelay&) = delete;
  // Cancels the reads still running; each still calls its `done` (with an error), on
  // its own thread, before the destructor returns.
  ~PipelineRelay();

  // `done` gets the answer, on the read's thread — or at once, on the calling
  // thread, when the URL is not ours to read.
  void read(std::string url, const std::vector<std::string>& bases, std::function<void(Json)> done);

 private:
  struct Read {
    JoiningThread thread;
    bool finished = false;
  };
  std::expected<std::unique_ptr<HttpClient>, std::string> take_client();
  void give_back(std::unique_ptr<HttpClient> client);

  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
  std::list<Read> reads_;
};

}  // namespace quorvel
