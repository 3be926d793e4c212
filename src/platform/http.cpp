#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace quorvel {
namespace {

struct Reason {
  long code;
  std::string_view phrase;
};

// The IANA registry of status codes (RFC 9110 and its companions).
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Scheme, host and port: credentials stay within the origin they were given for.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  // As a browser writes it: the port only when it is not the scheme's own.
  std::string text() const {
    const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    return default_port ? fmt::format("{}://{}", scheme, host)
                        : fmt::format("{}://{}:{}", scheme, host, port);
  }
};

std::expected<Origin, std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected("Ungültige URL: kein Speicher");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("Ungültige URL: {}", curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  Origin o{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme != "http" && o.scheme != "https") {
    return std::unexpected(fmt::format("Nicht unterstütztes URL-Schema: {}", o.scheme));
  }
  if (o.host.empty()) return std::unexpected("Ungültige URL: kein Host");
  return o;
}

// One hop's response as it arrives. The head is complete once the blank line after
// a final (non-1xx) status line has been seen; everything after that is the body.
struct Transfer {
  CURL* easy = nullptr;
  size_t max_body = 0;
  size_t body_spare = 0;
  bool head_done = false;
  bool too_large = false;
  long status = 0;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head_done = false;  // a new response (after an interim 1xx)
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done = true;
      t->status = code;
      curl_off_t announced = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && static_cast<unsigned long long>(announced) > t->max_body) {
        t->too_large = true;
        return 0;  // aborts the transfer before any of the body is read
      }
      // One buffer of the announced size: a body of megabytes grown piece by piece
      // is copied about once more and faults in twice its pages (report-bench's four
      // bodies, 7 MB, on a fresh thread: 3,190 page faults before, none after).
      if (announced > 0) t->body.reserve(static_cast<size_t>(announced) + t->body_spare);
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Remembers the first option libcurl refuses. A request with a refused option does not
// run: it would run with another meaning (no time-out, another method or trust store).
class OptionCheck {
 public:
  void operator()(std::string_view option, CURLcode rc) {
    if (rc != CURLE_OK && !failure_) {
      failure_ = fmt::format("HTTP-Option {} nicht gesetzt: {}", option, curl_easy_strerror(rc));
    }
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string timeout_text(std::chrono::milliseconds total, std::string_view origin) {
  return fmt::format("Zeitüberschreitung nach {} ms bei {}", total.count(), origin);
}

}  // namespace

bool names_another_host(std::string_view detail) {
  // libcurl's own name check (its OpenSSL, GnuTLS and wolfSSL code) over the versions:
  // 7.88 "… matches target host name '…'", 8.6 "target ip address", 8.7 "target ipv4
  // address" / "ipv6", 8.9 on "target hostname", later "target IPv4 address"; wolfSSL
  // "subject alt name(s) or common name do not match".
  static constexpr std::string_view kWordings[] = {
      "target host name", "target hostname", "target ip address", "target ipv4 address",
      "target ipv6 address", "or common name do not match"};
  std::string lower(detail);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view wording : kWordings) {
    if (lower.find(wording) != std::string::npos) return true;
  }
  return false;
}

// Why the server's certificate was refused, as far as the TLS library says: OpenSSL's
// and LibreSSL's verification codes where they check the name (code 62), else
// libcurl's own text, as libcurl 8 checks the name itself and leaves OpenSSL's code 0.
std::string_view certificate_problem(long verify_result, std::string_view detail) {
  switch (verify_result) {
    case 9: return "noch nicht gültig";    // X509_V_ERR_CERT_NOT_YET_VALID
    case 10: return "abgelaufen";          // X509_V_ERR_CERT_HAS_EXPIRED
    case 18:                               // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19: return "selbst signiert";     // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:                               // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21: return "Aussteller unbekannt";  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
    case 62: return "gilt nicht für diesen Namen";  // X509_V_ERR_HOSTNAME_MISMATCH
    default: break;
  }
  if (names_another_host(detail)) return "gilt nicht für diesen Namen";
  return "ungültig oder nicht vertrauenswürdig";
}

namespace {

// What failed, never empty, in German: the operator reads it in the log and the error
// box. The common failures have a text of their own that names the origin (scheme,
// host and port: never a path, a query or a user part); any other keeps libcurl's
// detailed text after a German lead-in, with the request's credential values cut out
// should libcurl ever quote one.
std::string failure_text(CURLcode code, const char* errbuf, long os_errno, long verify_result,
                         std::string_view origin,
                         std::chrono::milliseconds total_timeout, const std::vector<HttpHeader>& headers) {
  if (code == CURLE_OK) {
    // libcurl finishes without a complaint when the server closes in the middle of the head.
    return "Antwort unvollständig: Verbindung vor dem Ende der Kopfzeilen geschlossen";
  }
  // A reset surfaces as a failed send, receive, connect or TLS handshake; only the
  // system's error number tells it from the other causes of these.
  const bool reset = os_errno == ECONNRESET &&
                     (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                      code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR);
  if (reset) return fmt::format("Verbindung von {} zurückgesetzt", origin);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timeout_text(total_timeout, origin);
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return fmt::format("Verbindung zu {} abgelehnt", origin);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("Name nicht auflösbar: {}", origin);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Name des Proxys nicht auflösbar";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return fmt::format("TLS-Zertifikat von {} abgelehnt: {}", origin,
                         certificate_problem(verify_result, errbuf != nullptr ? errbuf : ""));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return fmt::format("TLS-Verbindungsaufbau mit {} fehlgeschlagen", origin);
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("Zu viele Weiterleitungen (mehr als {})", HttpClient::kMaxRedirects);
    default:
      break;
  }
  std::string detail = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  for (const HttpHeader& h : headers) {
    if (!h.credential || h.value.empty()) continue;
    for (size_t at = detail.find(h.value); at != std::string::npos; at = detail.find(h.value, at + 3)) {
      detail.replace(at, h.value.size(), "***");
    }
  }
  return fmt::format("Übertragungsfehler: {}", detail);
}

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientOptions options, CURLM* multi, CURL* easy)
      : options_(std::move(options)), multi_(multi), easy_(easy) {}
  ~CurlHttpClient() override {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                StopToken stop) override;

 private:
  struct HopResult {
    Transfer transfer;
    CURLcode code = CURLE_OK;
    std::string error;  // curl's text when code != CURLE_OK
    std::string redirect_url;
  };
  std::expected<HopResult, std::string> perform(const HttpRequest& request,
                                                std::chrono::milliseconds remaining,
                                                const std::atomic<bool>& cancelled);

  HttpClientOptions options_;
  CURLM* multi_;  // owns the connection cache, so connections outlive a request
  CURL* easy_;
  std::mutex busy_;
  bool withheld_reported_ = false;  // under busy_
};

std::expected<CurlHttpClient::HopResult, std::string> CurlHttpClient::perform(
    const HttpRequest& request, std::chrono::milliseconds remaining,
    const std::atomic<bool>& cancelled) {
  // libcurl keeps the system error number of a failure until a later failure replaces
  // it: a reset does not clear it, and a stale ECONNRESET would word a later TLS failure
  // as a reset. A handle that carries one is replaced by a fresh one, so the number read
  // after this transfer is its own; live connections and the DNS cache stay with the
  // multi handle, only the TLS session cache starts anew.
  if (long stale = 0; curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &stale) == CURLE_OK && stale != 0) {
    CURL* fresh = curl_easy_init();
    if (fresh == nullptr) return std::unexpected("libcurl konnte nicht initialisiert werden");
    curl_easy_cleanup(easy_);
    easy_ = fresh;
  }
  // A reset keeps live connections, the DNS and the TLS session caches.
  curl_easy_reset(easy_);
  HopResult hop;
  hop.transfer.easy = easy_;
  hop.transfer.max_body = options_.max_body;
  hop.transfer.body_spare = options_.body_spare;
  char errbuf[CURL_ERROR_SIZE] = {};

  CurlSlist headers;
  bool has_accept = false;
  bool has_content_type = false;
  for (const HttpHeader& h : request.headers) {
    has_accept = has_accept || iequals(h.name, "Accept");
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    // "Name:" would make libcurl drop the header; "Name;" sends it with an empty value.
    if (!headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected("Kein Speicher für Kopfzeilen");
    }
  }
  bool added = has_accept || headers.add("Accept: */*");
  if (request.body) {
    added = added && headers.add("Expect:");
    if (!has_content_type) added = added && headers.add("Content-Type:");
  }
  if (!added) return std::unexpected("Kein Speicher für Kopfzeilen");

  OptionCheck set;
  set("URL", curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str()));
  set("PROTOCOLS_STR", curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"));
  set("NOSIGNAL", curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
  set("ERRORBUFFER", curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf));
  set("TIMEOUT_MS", curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                                     static_cast<long>(std::max<long long>(1, remaining.count()))));
  set("HTTPHEADER", curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list));
  set("SUPPRESS_CONNECT_HEADERS", curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set("HEADERFUNCTION", curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header));
  set("HEADERDATA", curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &hop.transfer));
  set("WRITEFUNCTION", curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body));
  set("WRITEDATA", curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &hop.transfer));
  if (options_.ca_file) set("CAINFO", curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.ca_file->c_str()));

  if (request.body) {
    set("POSTFIELDSIZE_LARGE", curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                                                static_cast<curl_off_t>(request.body->size())));
    set("COPYPOSTFIELDS", curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body->data()));
    if (request.method != "POST") {
      set("CUSTOMREQUEST", curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
  } else if (request.method == "GET") {
    set("HTTPGET", curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set("NOBODY", curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L));
  } else {
    set("CUSTOMREQUEST", curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (set.failure()) {
    // Storing a pointer cannot fail; the buffer must not outlive this call in the handle.
    (void)curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    return std::unexpected(*set.failure());
  }

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return std::unexpected(std::string(curl_multi_strerror(mc)));
  }
  bool done = false;
  std::string multi_error;
  while (!done && !cancelled.load()) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        hop.code = msg->data.result;
        done = true;
      }
    }
    if (done || cancelled.load()) break;
    // Returns when a socket is ready, curl's next timer is due, or a wake-up arrives.
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }
  char* location = nullptr;
  if (done && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    hop.redirect_url = location;
  }
  curl_multi_remove_handle(multi_, easy_);
  // Storing a pointer cannot fail; the buffer must not outlive this call in the handle.
  (void)curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);

  if (!done) {
    if (cancelled.load()) return std::unexpected("Abgebrochen");
    return std::unexpected(multi_error);
  }
  if (hop.code != CURLE_OK || !hop.transfer.head_done) {
    long os_errno = 0;
    long verify_result = 0;
    (void)curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    (void)curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    auto origin = origin_of(request.url);
    hop.error = failure_text(hop.code, errbuf, os_errno, verify_result, origin ? origin->text() : std::string("?"),
                             options_.total_timeout, request.headers);
  }
  return hop;
}

std::expected<HttpResponse, std::string> CurlHttpClient::send(const HttpRequest& request,
                                                              StopToken stop) {
  // Nothing leaves the machine unless every header can be sent exactly as given.
  for (const HttpHeader& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected("Ungültiger Header-Name");
    }
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(fmt::format("Ungültiges Zeichen im Header {}", h.name));
    }
  }
  if (!is_valid_header_name(request.method)) return std::unexpected("Ungültige Anfragemethode");
  auto first_origin = origin_of(request.url);
  if (!first_origin) return std::unexpected(first_origin.error());

  std::lock_guard lock(busy_);
  std::atomic<bool> cancelled{false};
  StopCallback on_stop(stop, [&] {
    cancelled.store(true);
    curl_multi_wakeup(multi_);
  });

  const auto deadline = std::chrono::steady_clock::now() + options_.total_timeout;
  HttpRequest current = request;
  bool credentials_dropped = false;
  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      auto origin = origin_of(current.url);
      return std::unexpected(timeout_text(options_.total_timeout, (origin ? *origin : *first_origin).text()));
    }
    auto hop = perform(current, remaining, cancelled);
    if (!hop) return std::unexpected(hop.error());
    Transfer& t = hop->transfer;
    if (!t.head_done) return std::unexpected(hop->error);

    if (is_redirect(t.status) && !hop->redirect_url.empty()) {
      if (redirects >= kMaxRedirects) {
        return std::unexpected(fmt::format("Zu viele Weiterleitungen (mehr als {})", kMaxRedirects));
      }
      auto next_origin = origin_of(hop->redirect_url);
      if (!next_origin) return std::unexpected(fmt::format("Weiterleitung: {}", next_origin.error()));
      // Once a redirect has left the origin (or gone from https to http, which changes
      // the origin as well), the token and the cookie stay behind for good.
      if (*next_origin != *first_origin) credentials_dropped = true;
      const bool to_get = t.status == 303 || ((t.status == 301 || t.status == 302) &&
                                              current.method == "POST");
      if (to_get && current.method != "HEAD") {
        current.method = "GET";
        current.body.reset();
        std::erase_if(current.headers, [](const HttpHeader& h) {
          return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
        });
      }
      if (credentials_dropped &&
          std::erase_if(current.headers, [](const HttpHeader& h) { return h.credential; }) > 0 &&
          !withheld_reported_ && options_.on_credentials_withheld) {
        withheld_reported_ = true;
        options_.on_credentials_withheld(next_origin->text());
      }
      current.url = std::move(hop->redirect_url);
      continue;
    }

    HttpResponse response{t.status, std::string()};
    if (t.too_large) {
      response.body = std::unexpected(
          fmt::format("Antwort zu groß (mehr als {} Bytes)", options_.max_body));
    } else if (hop->code != CURLE_OK) {
      response.body = std::unexpected(hop->error);
    } else {
      // Only a body of unannounced length (chunked, or up to the close) can lack it.
      if (t.body.capacity() < t.body.size() + options_.body_spare) {
        t.body.reserve(t.body.size() + options_.body_spare);
      }
      response.body = std::move(t.body);
    }
    return response;
  }
}

}  // namespace

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(
    std::chrono::milliseconds total_timeout, size_t max_body) {
  return create(HttpClientOptions{total_timeout, max_body, std::nullopt});
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(
    const HttpClientOptions& options) {
  if (!global_init()) return std::unexpected("libcurl konnte nicht initialisiert werden");
  if (options.total_timeout.count() <= 0) return std::unexpected("Ungültige Zeitbegrenzung");
  CURLM* multi = curl_multi_init();
  CURL* easy = multi ? curl_easy_init() : nullptr;
  if (!easy) {
    if (multi) curl_multi_cleanup(multi);
    return std::unexpected("libcurl konnte nicht initialisiert werden");
  }
  return std::make_unique<CurlHttpClient>(options, multi, easy);
}

std::string status_text(long code) {
  for (const Reason& r : kReasons) {
    if (r.code == code) return fmt::format("{} {}", code, r.phrase);
  }
  return fmt::format("{} <unknown status code>", code);
}

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace quorvel
