#pragma once
// HTTP client on libcurl. One client object per feature (one connection cache, reused
// for keep-alive), a total time-out per request covering connect, send, wait and the
// whole body. TLS verified against the system's trust store; proxy environment
// honoured; redirects followed; `Accept: */*` and no User-Agent.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include "platform/stop.h"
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

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{};
  size_t max_body = size_t{8} << 20;
  // A PEM file of trust anchors used instead of the system store. Only tests set it
  // (to trust a certificate they made); the application always uses the system store.
  std::optional<std::string> ca_file{};
  // Called the first time on this client that a redirect to another origin leaves a
  // credential behind, with that origin ("https://host" or "http://host:8080"), never
  // with the credential; at most once per client.
  std::function<void(const std::string& origin)> on_credentials_withheld{};
  // Capacity every body keeps free after its last byte: a parser that reads a little
  // past the end of its input (simdjson) then reads the body where it lies.
  size_t body_spare = 0;
};

class HttpClient {
 public:
  static constexpr size_t kDefaultMaxBody = size_t{8} << 20;
  static constexpr int kMaxRedirects = 10;

  virtual ~HttpClient() = default;
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(
      std::chrono::milliseconds total_timeout, size_t max_body = kDefaultMaxBody);
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(
      const HttpClientOptions& options);

  // No response at all (connection, TLS, time-out, a URL or header value that cannot
  // be used, cancelled through `stop`) is the error, with the client's text.
  // Redirects (at most kMaxRedirects, http and https only) are followed here; 303, and
  // 301/302 after a POST, continue as GET without a body. Requests on one client run
  // one at a time.
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                        StopToken stop = {}) = 0;
};

// "502 Bad Gateway"; "<unknown status code>" after the number when it has no phrase.
std::string status_text(long code);

// The base with every trailing '/' removed, then `path` (which starts with '/').

// Whether a header name is an HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool is_valid_header_name(std::string_view name);
std::string join_url(std::string_view base, std::string_view path);

// Whether a header value can be sent as is: no CR, LF, NUL, DEL or other control
// character except horizontal tab.
bool is_valid_header_value(std::string_view value);

// Whether libcurl's error text says the certificate is for another name (any of its
// versions' wordings).
bool names_another_host(std::string_view detail);
// The German reason for a refused certificate: from the TLS library's verification
// code (OpenSSL's X509_V_ERR_…), else from libcurl's error text.
std::string_view certificate_problem(long verify_result, std::string_view detail);

}  // namespace quorvel
