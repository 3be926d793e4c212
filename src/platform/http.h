#pragma once
// HTTP client on libcurl. One client object per feature (one connection cache, reused
// for keep-alive), a total time-out per request covering connect, send, wait and the
// whole body. TLS verified against the system's trust store; proxy environment
// honoured; redirects followed; `Accept: */*` and no User-Agent.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct HttpHeader {
  std::string name;
  std::string value;
  // A credential (bridge token, admin cookie) is never sent to another origin, nor
  // over plain http when the request began on https, after a redirect.
  bool credential = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  // The whole body, or why it could not be read (broken transfer, time-out while it
  // arrived, larger than the client's bound).
  std::expected<std::string, std::string> body;
};

class HttpClient {
 public:
  static constexpr size_t kDefaultMaxBody = 8u << 20;

  virtual ~HttpClient() = default;
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(
      std::chrono::milliseconds total_timeout, size_t max_body = kDefaultMaxBody);

  // No response at all (connection, TLS, time-out, a URL or header value that cannot
  // be used, cancelled through `stop`) is the error, with the client's text.
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                        std::stop_token stop = {}) = 0;
};

// "502 Bad Gateway"; "<unknown status code>" after the number when it has no phrase.
std::string status_text(long code);

// The base with every trailing '/' removed, then `path` (which starts with '/').
std::string join_url(std::string_view base, std::string_view path);

// Whether a header value can be sent as is: no CR, LF, NUL or other control
// character except horizontal tab.
bool is_valid_header_value(std::string_view value);

}  // namespace quorvel
