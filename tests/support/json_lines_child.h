#pragma once
// A child program that speaks JSON lines on stdin/stdout (quorvel-headless, the test
// build of the window), driven from a test.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"

namespace quorvel::test {

class JsonLinesChild {
 public:
  JsonLinesChild(const std::string& program, const std::vector<std::string>& args);
  ~JsonLinesChild();  // kills and reaps the child if it still runs

  void send(const Json& line);
  void send_raw(std::string_view text);  // a line as is (a newline is added)
  void close_input();

  // Sends {"id":N, …request} and waits for the reply with that id. The lines that came
  // before the request are consumed; the reply is taken on its own. The lines written
  // while the command ran stay for wait_for: a task the command signalled may report
  // before the reply is written ("Bridge beendet" ahead of stop_bridge's reply).
  std::optional<Json> request(Json request, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the first line not yet consumed (nor taken as a reply) that satisfies
  // `pred`, and consumes it together with the lines before it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Json> lines() const;  // every line so far
  // What the child wrote to stderr (the last lines), for failure messages.
  std::string stderr_tail(size_t max_lines = 40) const;

  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::optional<Process> process_;
  std::unique_ptr<PipeLineReader> reader_;
  std::unique_ptr<PipeLineReader> stderr_reader_;
  std::vector<std::string> stderr_lines_;
  int stdin_fd_ = -1;
  long next_id_ = 1;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  size_t consumed_ = 0;
  std::set<size_t> replies_taken_;  // by request(), past the consumed ones
};

// Kills every process (but this one) whose environment holds NAME=VALUE: helpers a
// program under test left running on their own (a clipboard tool serving its
// selection, say). Returns how many were found.
int kill_processes_with_env(const std::string& name, const std::string& value);

// Sets environment variables for the scope (children inherit them), then restores.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvel::test
