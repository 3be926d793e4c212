/*
 * Drives a child program over pipes and collects what it answers. A reader callback parses each
 * stdout line, appends it to lines_ under mutex_ and wakes cv_; request() and wait_for() sleep on
 * cv_ and search that list by index. consumed_ and replies_taken_ record what has been handed out,
 * since lines are not removed from the list. Stderr goes to a bounded list of its own for failure
 * messages. The helpers at the end kill processes by their environment and set variables for a
 * scope.
 */
#include "json_lines_child.h"

#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorvel::test {

JsonLinesChild::JsonLinesChild(const std::string& program, const std::vector<std::string>& args) {
  // Not the test's own stderr: a grandchild that outlives the child (a clipboard tool)
  // would keep the test runner waiting on that pipe.
  auto spawned = Process::spawn(program, args, {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) throw std::runtime_error("cannot start " + program + ": " + spawned.error());
  process_.emplace(std::move(*spawned));
  stdin_fd_ = process_->take_stdin();
  auto reader = PipeLineReader::start(process_->take_stdout(), [this](std::string_view line) {
    auto parsed = parse_json_lenient(line);
    if (!parsed) return;  // not one of ours (a library writing to stdout)
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(*parsed));
    }
    // Notified after the lock is released, so a woken waiter can take mutex_ at once.
    cv_.notify_all();
  });
  if (!reader) throw std::runtime_error("cannot read from " + program + ": " + reader.error());
  reader_ = std::move(*reader);
  auto errors = PipeLineReader::start(process_->take_stderr(), [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    // At 2000 lines the oldest goes before the new one is added, so a chatty child cannot grow the
    // list without bound.
    if (stderr_lines_.size() >= 2000) stderr_lines_.erase(stderr_lines_.begin());
    stderr_lines_.emplace_back(line);
  });
  if (errors) stderr_reader_ = std::move(*errors);
}

std::string JsonLinesChild::stderr_tail(size_t max_lines) const {
  std::lock_guard lock(mutex_);
  std::string out;
  // With 100 lines and a maximum of 40 the output starts at index 60; with fewer lines than the
  // maximum it starts at 0, as the unsigned subtraction would wrap.
  const size_t from = stderr_lines_.size() > max_lines ? stderr_lines_.size() - max_lines : 0;
  for (size_t i = from; i < stderr_lines_.size(); ++i) out += stderr_lines_[i] + "\n";
  return out;
}

// Closes stdin first, then kills a child that has not exited by then; there is no grace period.
// The readers are stopped here and not left to member destruction: mutex_, cv_ and the line lists
// used by their callbacks are declared partly after them and would be destroyed first.
JsonLinesChild::~JsonLinesChild() {
  close_input();
  if (process_) {
    if (auto status = process_->try_wait(); !status || !status->has_value()) {
      (void)process_->kill();
    }
    (void)process_->wait();
  }
  if (reader_) reader_->stop();
  if (stderr_reader_) stderr_reader_->stop();
}

void JsonLinesChild::send_raw(std::string_view text) {
  std::string data(text);
  data.push_back('\n');
  const char* p = data.data();
  size_t left = data.size();
  // A pipe may take only part of the data, so the rest is written in further rounds. A failed
  // write ends the loop silently; request() then shows it only as a timeout.
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void JsonLinesChild::send(const Json& line) { send_raw(dump_compact(line)); }

void JsonLinesChild::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // -1 marks the input as closed: a second call does nothing, and send_raw() writes nothing more.
  stdin_fd_ = -1;
}

std::optional<Json> JsonLinesChild::request(Json request, std::chrono::milliseconds timeout) {
  const long id = next_id_++;
  Json line = Json::object();
  line["id"] = id;
  // Copied after the id is set, so a request must not bring an "id" of its own: it would replace
  // the number awaited below.
  for (auto& [k, v] : request.items()) line[k] = v;
  size_t sent_at = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken before sending, so even an immediate reply lands at or after this index.
    sent_at = lines_.size();
  }
  send(line);
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = std::max(sent_at, consumed_); i < lines_.size(); ++i) {
      const Json& l = lines_[i];
      if (l.is_object() && l.contains("id") && l["id"] == id) {
        found = l;
        replies_taken_.insert(i);
        // Example: 5 lines exist at sending, a report arrives as index 5 and the reply as 6.
        // consumed_ becomes 5 and 6 is marked as taken, so wait_for() still finds the report but
        // skips the reply. A timeout changes neither.
        consumed_ = std::max(consumed_, sent_at);
        return true;
      }
    }
    return false;
  });
  return found;
}

// `pred` runs with mutex_ held, so it must not call members that lock it, such as lines(). Each
// wake-up searches again from consumed_, so it may see the same line repeatedly. On timeout
// nothing is consumed.
std::optional<Json> JsonLinesChild::wait_for(const std::function<bool(const Json&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = consumed_; i < lines_.size(); ++i) {
      if (!replies_taken_.contains(i) && pred(lines_[i])) {
        found = lines_[i];
        consumed_ = i + 1;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Json> JsonLinesChild::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Polls every 20 ms. A failed status query counts as still running, and a timeout of zero returns
// nullopt without looking.
std::optional<ExitStatus> JsonLinesChild::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = process_->try_wait();
    if (status && status->has_value()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

int kill_processes_with_env(const std::string& name, const std::string& value) {
  const std::string wanted = name + "=" + value;
  int found = 0;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an empty range and the result
  // 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < env.size()) {
      const size_t end = env.find('\0', start);
      // Entries are separated by NUL bytes and compared whole: in "A=1\0B=2\0" the first spans 0
      // to 3 and the next starts at 4. A wanted "A=1" therefore does not match "A=12". An
      // environment that cannot be read is empty and matches nothing.
      if (env.compare(start, (end == std::string::npos ? env.size() : end) - start, wanted) == 0) {
        ::kill(pid, SIGKILL);
        ++found;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string before the variable changes, as the pointer from getenv may not survive
    // setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restored in reverse, so a name listed twice ends with its first saved value, the one from
  // before the scope.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace quorvel::test
