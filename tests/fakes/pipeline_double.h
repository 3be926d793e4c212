#pragma once
// A stand-in for the pipeline's status service on a loopback port: each path answers
// with a scripted status and body (after an optional delay), every request is
// recorded, and every answer carries `Access-Control-Allow-Origin: *` so a page on
// another origin may read it.
//
// Besides the C++ interface, the same server takes its script over HTTP (used by the
// `fake-pipeline` executable for page and whole-application tests):
//   POST /__control/script    {"path":"/status","status":200,"json":{…}} or "body":"raw",
//                             optional "delay_ms", "content_type", "cut" (true: the
//                             body breaks off half-way)
//   POST /__control/scenario  {"/status":{answer}, "/languages":{answer}, …} replaces all
//   GET  /__control/requests  the recorded requests as a JSON array
//   POST /__control/reset     forgets answers and requests
// Unscripted paths answer 404 with a plain-text body.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quorvel::test {

struct PipelineAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool cut = false;  // announce the whole body, send half of it, drop the connection
};

struct PipelineRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  bool has_body = false;
};

class PipelineDouble {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) and serves on its own threads.
  static std::expected<std::unique_ptr<PipelineDouble>, std::string> start(int port = 0);
  ~PipelineDouble();
  PipelineDouble(const PipelineDouble&) = delete;
  PipelineDouble& operator=(const PipelineDouble&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  void set(const std::string& path, PipelineAnswer answer);
  // `body` serialised as written (an ordered_json keeps its key order on the wire).
  void set_json(const std::string& path, const nlohmann::ordered_json& body, int status = 200);
  void remove(const std::string& path);
  // A whole session: an object of path → answer, in the control API's format.
  std::expected<void, std::string> load_scenario(const nlohmann::ordered_json& scenario);

  std::vector<PipelineRequest> requests() const;
  void clear_requests();

  // Stops serving; delayed answers are cut short. Called by the destructor.
  void stop();

 private:
  PipelineDouble();
  void install_routes();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, PipelineAnswer> answers_;
  std::vector<PipelineRequest> requests_;
};

// One answer of the control API's format; the error says what is wrong with it.
std::expected<PipelineAnswer, std::string> answer_from_json(const nlohmann::ordered_json& entry);

}  // namespace quorvel::test
