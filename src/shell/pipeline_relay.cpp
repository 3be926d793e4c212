/*
 * Answers the page's GETs on threads of their own. read() checks the URL's origin, then starts a
 * thread in a new slot of reads_; that thread takes a client from idle_ or creates one, sends the
 * request, calls `done` and marks its slot finished. mutex_ guards both lists but is free during
 * the request and `done`. Finished slots are joined by the next admitted read, the rest by the
 * destructor.
 */
#include "shell/pipeline_relay.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/http.h"

namespace quorvel {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Flags 0 keep curl from guessing a scheme, so "host/path" gives no origin.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  Origin o{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // User names and passwords in the URL are not for a relayed read.
  if ((o.scheme != "http" && o.scheme != "https") || o.host.empty() || !part(CURLUPART_USER, 0).empty()) {
    return std::nullopt;
  }
  return o;
}

}  // namespace

std::optional<std::string> pipeline_url_after(std::string_view command, const Json& args,
                                              const std::expected<Json, std::string>& result) {
  if (!result) return std::nullopt;
  const Json* settings = nullptr;
  if (command == "get_config") {
    settings = &*result;
  } else if (command == "save_config" && args.is_object()) {
    if (auto cfg = args.find("cfg"); cfg != args.end()) settings = &*cfg;
  }
  if (settings == nullptr || !settings->is_object()) return std::nullopt;
  const auto url = settings->find("pipeline_url");
  // Settings without a text URL mean "" after save_config but nullopt after get_config; a `cfg`
  // that is no object has already ended in nullopt above.
  if (url == settings->end() || !url->is_string()) return command == "save_config" ? std::optional<std::string>("") : std::nullopt;
  return url->get<std::string>();
}

bool relay_allows(std::string_view url, const std::vector<std::string>& bases) {
  const auto wanted = origin_of(url);
  if (!wanted) return false;
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& base) {
    const auto allowed = origin_of(base);
    return allowed && *allowed == *wanted;
  });
}

namespace {

Json read_with(HttpClient& client, std::string_view url, StopToken stop) {
  auto response = client.send(HttpRequest{"GET", std::string(url), {}, std::nullopt}, stop);
  if (!response) return Json{{"error", response.error()}};
  if (!response->body) return Json{{"error", response->body.error()}};
  // Sent to the page as text: dump_compact replaces what is not UTF-8.
  return Json{{"status", response->status}, {"body", *response->body}};
}

// Kept for the next reads; more than the page ever runs at once would only hold sockets.
constexpr std::size_t kIdleClients = 4;

}  // namespace

PipelineRelay::PipelineRelay(std::chrono::milliseconds timeout) : timeout_(timeout) {}

PipelineRelay::~PipelineRelay() {
  std::list<Read> reads;
  {
    std::lock_guard lock(mutex_);
    // Ending threads lock mutex_ to set `finished`, so joining them under the lock would deadlock.
    // Swapping lists leaves the elements in place, and each thread's `slot` stays valid.
    reads.swap(reads_);
  }
  // All are told to stop before the first join, so the waits overlap instead of adding up.
  for (Read& r : reads) r.thread.request_stop();
  reads.clear();  // joins
}

std::expected<std::unique_ptr<HttpClient>, std::string> PipelineRelay::take_client() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto client = std::move(idle_.back());
      idle_.pop_back();
      return client;
    }
  }
  // Created outside the lock, so a slow set-up holds up no other read.
  return HttpClient::create(HttpClientOptions{timeout_, kRelayMaxBody});
}

void PipelineRelay::give_back(std::unique_ptr<HttpClient> client) {
  std::lock_guard lock(mutex_);
  // When six reads end with none idle, four clients stay and two are destroyed here.
  if (idle_.size() < kIdleClients) idle_.push_back(std::move(client));
}

void PipelineRelay::read(std::string url, const std::vector<std::string>& bases, std::function<void(Json)> done) {
  if (!relay_allows(url, bases)) return done(Json{{"refused", true}});
  std::lock_guard lock(mutex_);
  // Threads of reads that have ended are joined here, so they never pile up.
  reads_.remove_if([](const Read& r) { return r.finished; });
  // The thread keeps a reference to this element, which needs a list: a vector would move its
  // elements as it grows.
  Read& slot = reads_.emplace_back();
  slot.thread = JoiningThread([this, &slot, url = std::move(url), done = std::move(done)](StopToken stop) {
    Json answer;
    if (auto client = take_client()) {
      answer = read_with(**client, url, stop);
      // A client whose read failed may hold a broken connection: it is not kept.
      if (!answer.contains("error")) give_back(std::move(*client));
    } else {
      answer = Json{{"error", client.error()}};
    }
    // Called without the lock and before `finished` is set, so `done` may itself call read(): that
    // neither deadlocks on mutex_ nor makes this thread join itself.
    done(std::move(answer));
    std::lock_guard lock(mutex_);
    slot.finished = true;
  });
}

}  // namespace quorvel
