/*
 * Serves scripted HTTP answers on loopback and records the requests it gets. A request is recorded
 * and waiters are woken before an answer is chosen: the responder's first, then the path's script,
 * else 404. The answer goes out whole or through a provider that drips, chunks or cuts it. One
 * mutex guards scripts, records and the stop flag, and one condition variable serves both tests
 * awaiting requests and handlers sitting out a delay. The control paths offer the same scripting
 * over HTTP as JSON, and a separate capture class takes one request from a bare socket to keep its
 * head as sent.
 */
#include "dashboard_double.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/process.h"

namespace quorvel::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter: tolower is undefined for a negative char.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Connection details httplib files among the headers; they were never sent.
bool is_pseudo_header(std::string_view name) {
  return iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_PORT") ||
         iequals(name, "LOCAL_ADDR") || iequals(name, "LOCAL_PORT");
}

// Blocks until openssl has ended and throws unless it exits with 0, so the caller may use the
// output files at once.
void run_openssl(const std::vector<std::string>& args) {
  auto child = Process::spawn("openssl", args, {Stdio::Null, Stdio::Null, Stdio::Null});
  if (!child) throw std::runtime_error("openssl: " + child.error());
  auto status = child->wait();
  if (!status || status->code != 0) throw std::runtime_error("openssl failed");
}

}  // namespace

// Returns the first match in recorded order; header_count tells whether a name came more than
// once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

TlsFiles make_self_signed_cert(const std::filesystem::path& dir) {
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  // The key is left unencrypted so the server can load it without a passphrase. The subjectAltName
  // carries the address that base_url uses, since clients check the host against it.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", files.key.string(), "-out", files.cert.string(), "-days", "1",
               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  return files;
}

DashboardDouble::DashboardDouble(DoubleOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls->cert.c_str(),
                                                   options_.tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // httplib's constructor does not throw for an unusable certificate or key; it shows only here.
  if (!server_->is_valid()) throw std::runtime_error("dashboard double: bad TLS files");
  // Idle keep-alive connections hold a worker; a short wait lets shutdown be quick.
  server_->set_keep_alive_timeout(1);
  // Head and body go out in separate writes; without this, Nagle holds the second one
  // back until the client's delayed ACK (~40 ms) on a kept-alive connection.
  server_->set_tcp_nodelay(true);
  // One handler takes any path for the methods below, so an unscripted request also reaches handle
  // and is recorded before its 404.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Binding happens on the calling thread, so the port is known and a failure is thrown before
  // there is a thread to join. A fixed port that is taken ends as -1 and meets the same check.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("dashboard double: cannot bind");
  // The socket listens already; connections wait in its backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the accept loop runs would be lost (and the join in the
  // destructor would hang), so wait until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DashboardDouble::~DashboardDouble() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a handler between testing the flag and going to sleep cannot miss the
    // wake-up.
    stopping_ = true;
  }
  // Delayed handlers are woken before the join, because httplib's listen call returns only when
  // its workers have finished.
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string DashboardDouble::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void DashboardDouble::script(const std::string& path, Answer answer) {
  script(path, std::vector<Answer>{std::move(answer)});
}

// Replaces the path's script and starts again at its first answer. An empty list removes the
// script, so the path goes back to 404; this also keeps empty lists out of next_answer.
void DashboardDouble::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  if (answers.empty()) {
    scripts_.erase(path);
  } else {
    scripts_.insert_or_assign(path, Script{std::move(answers), 0});
  }
}

// An answer already picked for a running request is a copy and still goes out; only later requests
// see the cleared scripts.
void DashboardDouble::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> DashboardDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> DashboardDouble::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Walks a private copy made by the other overload, so moving entries out leaves the record
  // intact and the lock is not held here.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool DashboardDouble::wait_for_requests(std::string_view path, size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts everything recorded since the last reset, not since this call, so requests that came
  // earlier can satisfy it at once. True says they arrived, not that they were answered.
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               requests_, [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

// True when the time has run out, false when the server is stopping. A zero or negative time
// returns true without looking at the flag.
bool DashboardDouble::pause(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  // Recorded requests notify the same variable; the predicate sends the wait back to sleep until
  // the time is over or stopping_ is set.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::optional<Answer> DashboardDouble::next_answer(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return std::nullopt;
  Script& s = it->second;
  // The last answer repeats: with two answers, successive requests get indexes 0, 1, 1, 1. The
  // list must not be empty, or size() - 1 would wrap around.
  const size_t index = std::min(s.served, s.answers.size() - 1);
  ++s.served;
  return s.answers[index];
}

void DashboardDouble::handle(const httplib::Request& req, httplib::Response& res) {
  // Tested before recording, so control requests do not show up among the recorded ones.
  if (options_.control_api && req.path.starts_with("/__control/")) {
    handle_control(req, res);
    return;
  }
  RecordedRequest record{req.method, req.path, {}, req.body, req.remote_port};
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) record.headers.emplace_back(name, value);
  }
  // Called without the lock, so a responder may use this object's own methods; the current request
  // is not in the record yet. httplib runs handlers on several threads, so a responder with state
  // of its own must guard it.
  std::optional<Answer> scripted = options_.responder ? options_.responder(record) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any delay, so a test sees the request even if the client gives up waiting
    // for the answer.
    requests_.push_back(std::move(record));
  }
  cv_.notify_all();

  // Reached only without a responder's answer, so requests the responder takes do not use up the
  // script.
  if (!scripted) scripted = next_answer(req.path);
  if (!scripted) {
    res.status = 404;
    return;
  }
  // Shared because httplib calls the providers below after this function has returned; their
  // copies of the pointer keep the body alive.
  auto answer = std::make_shared<const Answer>(std::move(*scripted));
  if (!pause(answer->delay)) {
    res.status = 503;
    return;
  }
  res.status = answer->status;
  if (answer->location) res.set_header("Location", *answer->location);
  for (const auto& [name, value] : answer->headers) res.set_header(name.c_str(), value);

  if (answer->drip_bytes == 0 && !answer->cut_after && !answer->chunked) {
    // Setting the body directly sends no Content-Type header, which lets a test leave it out.
    if (answer->content_type.empty()) {
      res.body = answer->body;
    } else {
      res.set_content(answer->body, answer->content_type.c_str());
    }
    return;
  }
  // The number of body bytes that will really go out. For a body of 10 bytes, cut_after 4 gives 4,
  // while 50 or no value gives 10.
  const size_t limit =
      std::min(answer->cut_after.value_or(answer->body.size()), answer->body.size());
  // Waits, then tells how many bytes to send next; 0 means the server is stopping. With drip_bytes
  // 3 and a limit of 10 the pieces are 3, 3, 3 and 1, each after its own pause. The offset must be
  // below the limit, or the subtraction wraps; both providers check that first.
  auto piece = [this, answer, limit](size_t offset, size_t length) -> size_t {
    size_t n = std::min(length, limit - offset);
    if (answer->drip_bytes > 0) n = std::min(n, answer->drip_bytes);
    return pause(answer->drip_pause) ? n : 0;
  };
  if (answer->chunked) {
    // This provider keeps its own offset between calls, hence the mutable lambda.
    res.set_chunked_content_provider(
        answer->content_type.c_str(),
        [answer, limit, piece, offset = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (offset >= limit) {
            if (limit < answer->body.size()) return false;  // breaks off without the last chunk
            // Writes the closing chunk, which tells the client that the body is complete.
            sink.done();
            return true;
          }
          const size_t n = piece(offset, limit - offset);
          if (n == 0) return false;
          if (!sink.write(answer->body.data() + offset, n)) return false;
          offset += n;
          return true;
        });
    return;
  }
  // Content-Length announces the whole body; the provider may stop short of it.
  res.set_content_provider(
      answer->body.size(), answer->content_type.c_str(),
      [answer, limit, piece](size_t offset, size_t length, httplib::DataSink& sink) {
        // httplib asks only while bytes of the announced length are missing, so this is met just
        // for a cut body: with 10 announced and a cut at 4, the call at offset 4 ends it.
        if (offset >= limit) return false;  // closes the connection mid-body
        const size_t n = piece(offset, length);
        return n > 0 && sink.write(answer->body.data() + offset, n);
      });
}

void DashboardDouble::handle_control(const httplib::Request& req, httplib::Response& res) {
  auto fail = [&](int status, const std::string& message) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
  };
  if (req.path == "/__control/script" && req.method == "POST") {
    // With exceptions off, a syntax error gives a discarded value, which is no object and so falls
    // into the 400 below.
    nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
      return fail(400, "expected an object with a string \"path\"");
    }
    // The answers are all parsed before script() is called, so one bad entry leaves the path's
    // present script untouched.
    std::vector<Answer> answers;
    std::string error;
    if (doc.contains("answers")) {
      if (!doc["answers"].is_array()) return fail(400, "\"answers\" must be an array");
      for (const auto& a : doc["answers"]) {
        auto answer = answer_from_json(a, &error);
        if (!answer) return fail(400, error);
        answers.push_back(std::move(*answer));
      }
    } else {
      // Without "answers" the document is itself the single answer, as in
      // {"path":"/x","status":500}; the extra "path" key is ignored by the parser.
      auto answer = answer_from_json(doc, &error);
      if (!answer) return fail(400, error);
      answers.push_back(std::move(*answer));
    }
    script(doc["path"].get<std::string>(), std::move(answers));
    res.set_content("{}", "application/json");
  } else if (req.path == "/__control/requests" && req.method == "GET") {
    nlohmann::json out = nlohmann::json::array();
    // Empty when the parameter is missing, which then means no filter.
    const std::string filter = req.get_param_value("path");
    for (const auto& r : requests()) {
      if (filter.empty() || r.path == filter) out.push_back(to_json(r));
    }
    res.set_content(out.dump(), "application/json");
  } else if (req.path == "/__control/reset" && req.method == "POST") {
    reset();
    res.set_content("{}", "application/json");
  } else {
    fail(404, "unknown control request");
  }
}

// Binds a free port and starts a thread that takes one connection, reads one request, publishes it
// and sends the fixed answer.
RawRequestCapture::RawRequestCapture(int status, std::string body)
    : status_(status), answer_body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("raw capture: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    const int conn = ::accept(fd_, nullptr, nullptr);  // ends when the destructor shuts fd_
    if (conn < 0) return;
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t body_len = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Two bytes more keep the line end of the last header, so a test can look for any header
        // as a full line with its CRLF.
        const std::string head = data.substr(0, head_end + 2);
        std::string lower_head = head;
        std::ranges::transform(lower_head, lower_head.begin(),
                               [](unsigned char c) { return std::tolower(c); });
        // The leading CRLF ties the match to the start of a line, so "X-Content-Length" does not
        // fit. The lowered copy has the same length, so the position holds in the original too; 17
        // is the length of the pattern.
        if (auto at = lower_head.find("\r\ncontent-length:"); at != std::string::npos) {
          body_len = std::stoul(head.substr(at + 17));
        }
      }
      // Checked before reading: a client that has sent its whole request waits for the answer, and
      // another read would block. With the head ending at 50 and a body of 2, 56 bytes are enough.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_len) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // If the client leaves before its head is complete, both strings stay empty, but done_ is
      // still set so that waiters return.
      if (head_end != std::string::npos) {
        head_ = data.substr(0, head_end + 2);
        body_ = data.substr(head_end + 4, body_len);
      }
      done_ = true;
    }
    cv_.notify_all();
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                               " X\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(answer_body_.size()) + "\r\n\r\n" + answer_body_;
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  });
}

// Shutting the socket down wakes a thread still waiting in accept; the descriptor is closed only
// after the join, while nobody uses it any more.
RawRequestCapture::~RawRequestCapture() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string RawRequestCapture::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool RawRequestCapture::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::string RawRequestCapture::head(std::chrono::milliseconds timeout) const {
  // The result is not looked at: after a timeout the string returned is simply empty. wait has
  // released the lock by the time it is taken again here.
  wait(timeout);
  std::lock_guard lock(mutex_);
  return head_;
}

std::string RawRequestCapture::body(std::chrono::milliseconds timeout) const {
  // An empty result can mean a timeout as well as a request without a body; wait tells the two
  // apart.
  wait(timeout);
  std::lock_guard lock(mutex_);
  return body_;
}

// Keys that are absent keep the defaults of Answer, and unknown keys are ignored. A value of the
// wrong type gives nullopt with the library's message in error, which may be null.
std::optional<Answer> answer_from_json(const nlohmann::json& j, std::string* error) {
  auto bad = [&](std::string message) -> std::optional<Answer> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (!j.is_object()) return bad("an answer must be an object");
  Answer a;
  try {
    if (j.contains("status")) a.status = j.at("status").get<int>();
    if (j.contains("body")) a.body = j.at("body").get<std::string>();
    if (j.contains("content_type")) a.content_type = j.at("content_type").get<std::string>();
    if (j.contains("delay_ms")) a.delay = std::chrono::milliseconds(j.at("delay_ms").get<long>());
    if (j.contains("location")) a.location = j.at("location").get<std::string>();
    if (j.contains("drip_bytes")) a.drip_bytes = j.at("drip_bytes").get<size_t>();
    if (j.contains("drip_ms")) a.drip_pause = std::chrono::milliseconds(j.at("drip_ms").get<long>());
    if (j.contains("cut_after")) a.cut_after = j.at("cut_after").get<size_t>();
    if (j.contains("chunked")) a.chunked = j.at("chunked").get<bool>();
    if (j.contains("headers")) {
      for (const auto& [name, value] : j.at("headers").items()) {
        a.headers.emplace_back(name, value.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  return a;
}

// Names are lowered so that lookups need no case rules. Repeated headers are joined in recorded
// order: "Accept: a" and "accept: b" become "accept": "a, b".
nlohmann::json to_json(const RecordedRequest& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : r.headers) {
    std::string key = name;
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  return nlohmann::json{{"method", r.method}, {"path", r.path},         {"headers", headers},
                        {"body", r.body},     {"remote_port", r.remote_port}};
}

}  // namespace quorvel::test
