#pragma once
// A scriptable stand-in for the dashboard service (and any other small HTTP service)
// on a loopback port, over HTTP or HTTPS, built on cpp-httplib.
//
//   test::DashboardDouble dash;                         // 127.0.0.1, a free port
//   dash.script("/api/instance-info", {.status = 200, .body = R"({"state":"ready"})"});
//   dash.script("/api/status", {{.status = 503}, {.status = 200, .body = "{...}"}});
//   ... point the code under test at dash.base_url() ...
//   dash.requests("/api/start")[0].header("Cookie");
//
// Caveat: cpp-httplib 0.11 percent-decodes header values while parsing, so `header()`
// shows "admin_pin= 1" for a Cookie sent as "admin_pin=%201". A test about the exact
// bytes on the wire uses RawRequestCapture below.
//
// A path without a script answers 404 with an empty body. A list of answers is used
// one per request in turn and its last answer repeats. Every request is recorded
// (before any delay) with method, path, headers and body. All members are
// thread-safe. The destructor cuts delays and slow bodies short, so a test never
// waits for a scripted delay to run out.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::test {

struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};             // before the head is sent
  std::optional<std::string> location{};          // a Location header (redirects)
  // The body in pieces of `drip_bytes` with `drip_pause` before each piece.
  size_t drip_bytes = 0;
  std::chrono::milliseconds drip_pause{0};
  // The connection is closed after this many body bytes, though the head announced
  // the whole length: a body that breaks off.
  std::optional<size_t> cut_after{};
  // Chunked transfer: no Content-Length, so the receiver cannot know the size ahead.
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  // The first value of a header (name compared case-insensitively), if sent.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A fresh self-signed certificate for 127.0.0.1 and localhost in `dir` (openssl CLI).
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

struct DoubleOptions {
  std::optional<TlsFiles> tls;  // HTTPS with this certificate instead of HTTP
  int port = 0;                 // 0: a free port
  // Serve the control API under /__control/ (the fake-dashboard executable does):
  //   POST /__control/script   {"path": P, <Answer fields>} or {"path": P, "answers": [...]}
  //                            fields: status, body, content_type, delay_ms, location,
  //                            drip_bytes, drip_ms, cut_after, chunked,
  //                            headers {name: value}
  //   GET  /__control/requests[?path=P]  the recorded requests as a JSON array
  //   POST /__control/reset    forget all scripts and recorded requests
  bool control_api = false;
  // Answers a request before the scripts do (nullopt: the scripts answer); for a double
  // that plays a service with state of its own, as the demo's dashboard does.
  std::function<std::optional<Answer>(const RecordedRequest&)> responder{};
};

class DashboardDouble {
 public:
  explicit DashboardDouble(DoubleOptions options = {});
  ~DashboardDouble();
  DashboardDouble(const DashboardDouble&) = delete;
  DashboardDouble& operator=(const DashboardDouble&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string base_url() const;

  void script(const std::string& path, Answer answer);
  void script(const std::string& path, std::vector<Answer> answers);
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  // Waits until `path` has been requested at least `count` times.
  bool wait_for_requests(std::string_view path, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Script {
    std::vector<Answer> answers;
    size_t served = 0;
  };
  void handle(const httplib::Request& request, httplib::Response& response);
  void handle_control(const httplib::Request& request, httplib::Response& response);
  std::optional<Answer> next_answer(const std::string& path);
  // Sleeps for `d` unless the double is shutting down; false when cut short.
  bool pause(std::chrono::milliseconds d) const;

  DoubleOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<RecordedRequest> requests_;
};

// Takes exactly one request on a loopback port and keeps its bytes as sent (head and,
// by Content-Length, body), then answers `status` with `body` and closes.
class RawRequestCapture {
 public:
  explicit RawRequestCapture(int status = 200, std::string body = "{}");
  ~RawRequestCapture();
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // Waits (up to `timeout`) for the request; empty when none came.
  std::string head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string body(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  bool wait(std::chrono::milliseconds timeout) const;
  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::string answer_body_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::string head_;
  std::string body_;
  std::thread thread_;
};

// The control API's JSON forms, also handy for tests that drive the executable.
std::optional<Answer> answer_from_json(const nlohmann::json& j, std::string* error = nullptr);
nlohmann::json to_json(const RecordedRequest& request);

}  // namespace quorvel::test
