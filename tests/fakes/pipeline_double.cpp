/*
 * Answers HTTP requests on a loopback port from a map of path to scripted answer, and records GET
 * and OPTIONS requests for tests to inspect. start() installs the handlers, binds, launches the
 * server loop on a thread and hands the object over once the loop runs. C++ callers and control
 * POSTs change the script through the same functions, so both meet the same state: answers_,
 * requests_ and stopping_, guarded by mutex_. A GET copies its answer out of the map, waits out
 * the delay and sends it; stop() wakes such waits before joining the thread.
 */
#include "pipeline_double.h"

#include <httplib.h>

#include <algorithm>

namespace quorvel::test {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kControl = "/__control/";

std::string bad(std::string what) { return "answer: " + std::move(what); }

}  // namespace

// Checks run in order and the first failure is returned. Keys it does not know are ignored, and
// absent optional keys keep the defaults of PipelineAnswer.
std::expected<PipelineAnswer, std::string> answer_from_json(const OrderedJson& entry) {
  if (!entry.is_object()) return std::unexpected(bad("not an object"));
  PipelineAnswer answer;
  if (auto it = entry.find("status"); it != entry.end()) {
    if (!it->is_number_integer() || it->get<int>() < 100 || it->get<int>() > 599) {
      return std::unexpected(bad("`status` must be an HTTP status code"));
    }
    answer.status = it->get<int>();
  }
  const bool has_json = entry.contains("json");
  const bool has_body = entry.contains("body");
  // Equal flags cover both bad cases, neither key and both keys. Presence is what counts: `"json":
  // null` is accepted and sends the text `null`.
  if (has_json == has_body) return std::unexpected(bad("exactly one of `json` and `body`"));
  if (has_json) {
    answer.body = entry["json"].dump();
  } else if (!entry["body"].is_string()) {
    return std::unexpected(bad("`body` must be a string"));
  } else {
    answer.body = entry["body"].get<std::string>();
    answer.content_type = "text/plain; charset=utf-8";
  }
  // Read after the body branch, so an explicit type wins over the text/plain that a raw `body`
  // sets.
  if (auto it = entry.find("content_type"); it != entry.end()) {
    if (!it->is_string()) return std::unexpected(bad("`content_type` must be a string"));
    answer.content_type = it->get<std::string>();
  }
  if (auto it = entry.find("delay_ms"); it != entry.end()) {
    // Parsed text stores 250 as unsigned but -1 as signed and 1.5 as floating point, so this one
    // test refuses negatives and fractions.
    if (!it->is_number_unsigned()) return std::unexpected(bad("`delay_ms` must be >= 0"));
    answer.delay = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  if (auto it = entry.find("cut"); it != entry.end()) {
    if (!it->is_boolean()) return std::unexpected(bad("`cut` must be true or false"));
    answer.cut = it->get<bool>();
  }
  return answer;
}

PipelineDouble::PipelineDouble() : server_(std::make_unique<httplib::Server>()) {}

std::expected<std::unique_ptr<PipelineDouble>, std::string> PipelineDouble::start(int port) {
  std::unique_ptr<PipelineDouble> self(new PipelineDouble());
  // Handlers must be in place before the loop thread starts, since it may serve a request at once.
  self->install_routes();
  auto& server = *self->server_;
  // Idle keep-alive connections must not hold a stopping server for seconds.
  server.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs
  // add about 40 ms to every kept-alive answer.
  server.set_tcp_nodelay(true);
  // Binding happens on the caller's thread, so a taken port comes back as an error and port_ is
  // known before anyone can ask for it.
  if (port == 0) {
    self->port_ = server.bind_to_any_port("127.0.0.1");
    if (self->port_ <= 0) return std::unexpected(std::string("cannot bind 127.0.0.1"));
  } else {
    if (!server.bind_to_port("127.0.0.1", port)) {
      return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    self->port_ = port;
  }
  // The captured reference stays good when `self` is moved to the caller: the server lives on the
  // heap, and the destructor joins this thread before server_ is released.
  self->thread_ = std::thread([&server] { server.listen_after_bind(); });
  // httplib's stop() is a no-op until the loop runs, so a double stopped at once
  // would never end: wait for the loop.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The wait above is bounded: 5000 rounds of at least 1 ms, so about five seconds or more before
  // giving up.
  if (!server.is_running()) return std::unexpected(std::string("server loop did not start"));
  return self;
}

PipelineDouble::~PipelineDouble() { stop(); }

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. stopping_ is never reset, so a stopped double stays stopped.
void PipelineDouble::stop() {
  {
    // Setting the flag under the lock keeps a handler from missing the wake-up between testing
    // stopping_ and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PipelineDouble::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void PipelineDouble::set(const std::string& path, PipelineAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(path, std::move(answer));
}

void PipelineDouble::set_json(const std::string& path, const OrderedJson& body, int status) {
  set(path, PipelineAnswer{status, body.dump(), "application/json", {}});
}

void PipelineDouble::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  answers_.erase(path);
}

// Builds the new map aside and swaps it in only when every entry is good, so a bad scenario leaves
// the old answers in force. Recorded requests are kept.
std::expected<void, std::string> PipelineDouble::load_scenario(const OrderedJson& scenario) {
  if (!scenario.is_object()) return std::unexpected(std::string("scenario: not an object"));
  std::map<std::string, PipelineAnswer> answers;
  for (const auto& [path, entry] : scenario.items()) {
    if (path.empty() || path.front() != '/') {
      return std::unexpected("scenario: `" + path + "` is not a path");
    }
    auto answer = answer_from_json(entry);
    if (!answer) return std::unexpected(path + ": " + answer.error());
    answers.emplace(path, std::move(*answer));
  }
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  return {};
}

// Returns a copy, which the caller can walk while handlers go on recording.
std::vector<PipelineRequest> PipelineDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void PipelineDouble::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void PipelineDouble::install_routes() {
  auto& server = *server_;
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});

  // Takes mutex_ itself, so a handler must not hold it when calling. The query is cut from the raw
  // target: `/languages?x=1` is stored with the query `x=1`.
  auto record = [this](const httplib::Request& req) {
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, std::move(query), !req.body.empty()});
  };

  server.Options(".*", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "*");
    res.set_header("Access-Control-Max-Age", "600");
  });

  server.Get(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
    // Handled before record(), so reading the list does not add to it. requests() locks on its
    // own, hence no lock here.
    if (req.path == "/__control/requests") {
      OrderedJson list = OrderedJson::array();
      for (const auto& r : requests()) {
        list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}});
      }
      res.set_content(list.dump(), "application/json");
      return;
    }
    // Recorded before the delay, so a test can tell that a request has arrived while its answer is
    // still held back.
    record(req);
    PipelineAnswer answer;
    {
      // wait_for needs a unique_lock: it releases mutex_ while waiting, so other requests and
      // script changes go on meanwhile.
      std::unique_lock lock(mutex_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content("not scripted: " + req.path, "text/plain; charset=utf-8");
        return;
      }
      // A copy, because the entry may be replaced or erased while the wait below has the mutex
      // released.
      answer = it->second;
      if (answer.delay.count() > 0) {
        stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
      }
    }
    res.status = answer.status;
    if (!answer.cut) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    // Taken before the body is moved into the lambda. A body of `abcd` announces 4 bytes and sends
    // 2; an empty one announces 2 and sends none, since announcing 0 would make a complete answer.
    const size_t whole = std::max<size_t>(answer.body.size(), 2);
    res.set_content_provider(
        whole, answer.content_type,
        [body = std::move(answer.body)](size_t, size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size() / 2);
          return false;  // the server closes the connection short of the announced length
        });
  });

  // Control calls leave the status alone on success, which goes out as 200. POSTs are not
  // recorded, whatever their path.
  server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with(kControl)) {
      res.status = 405;
      return;
    }
    auto fail = [&res](const std::string& why) {
      res.status = 400;
      res.set_content(why, "text/plain; charset=utf-8");
    };
    // Comes before the JSON parsing, so a reset needs no body. One lock covers both clears, so no
    // request sees the answers gone but the old records still there.
    if (req.path == "/__control/reset") {
      std::lock_guard lock(mutex_);
      answers_.clear();
      requests_.clear();
      return;
    }
    OrderedJson body = OrderedJson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return fail("body is not JSON");
    if (req.path == "/__control/scenario") {
      if (auto loaded = load_scenario(body); !loaded) return fail(loaded.error());
      return;
    }
    if (req.path == "/__control/script") {
      if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
        return fail("`path` missing");
      }
      const std::string path = body["path"].get<std::string>();
      if (path.empty() || path.front() != '/') return fail("`path` must start with /");
      // Without `path`, the rest has the form of a scenario entry and goes through the same
      // checks.
      OrderedJson entry = body;
      entry.erase("path");
      auto answer = answer_from_json(entry);
      if (!answer) return fail(answer.error());
      set(path, std::move(*answer));
      return;
    }
    res.status = 404;
  });
}

}  // namespace quorvel::test
