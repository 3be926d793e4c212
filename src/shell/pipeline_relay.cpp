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

bool relay_allows(std::string_view url, const std::vector<std::string>& bases) {
  const auto wanted = origin_of(url);
  if (!wanted) return false;
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& base) {
    const auto allowed = origin_of(base);
    return allowed && *allowed == *wanted;
  });
}

Json relay_read(std::string_view url, const std::vector<std::string>& bases, std::stop_token stop,
                std::chrono::milliseconds timeout) {
  if (!relay_allows(url, bases)) return Json{{"refused", true}};
  auto client = HttpClient::create(HttpClientOptions{timeout, kRelayMaxBody});
  if (!client) return Json{{"error", client.error()}};
  auto response = (*client)->send(HttpRequest{"GET", std::string(url), {}, std::nullopt}, stop);
  if (!response) return Json{{"error", response.error()}};
  if (!response->body) return Json{{"error", response->body.error()}};
  // Sent to the page as text: dump_compact replaces what is not UTF-8.
  return Json{{"status", response->status}, {"body", *response->body}};
}

}  // namespace quorvel
