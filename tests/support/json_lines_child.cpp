#include "json_lines_child.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quorvel::test {

JsonLinesChild::JsonLinesChild(const std::string& program, const std::vector<std::string>& args) {
  auto spawned = Process::spawn(program, args, {Stdio::Pipe, Stdio::Pipe, Stdio::Inherit});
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
    cv_.notify_all();
  });
  if (!reader) throw std::runtime_error("cannot read from " + program + ": " + reader.error());
  reader_ = std::move(*reader);
}

JsonLinesChild::~JsonLinesChild() {
  close_input();
  if (process_) {
    if (auto status = process_->try_wait(); !status || !status->has_value()) {
      (void)process_->kill();
    }
    (void)process_->wait();
  }
  if (reader_) reader_->stop();
}

void JsonLinesChild::send_raw(std::string_view text) {
  std::string data(text);
  data.push_back('\n');
  const char* p = data.data();
  size_t left = data.size();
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
  stdin_fd_ = -1;
}

std::optional<Json> JsonLinesChild::request(Json request, std::chrono::milliseconds timeout) {
  const long id = next_id_++;
  Json line = Json::object();
  line["id"] = id;
  for (auto& [k, v] : request.items()) line[k] = v;
  send(line);
  return wait_for([id](const Json& l) { return l.is_object() && l.contains("id") && l["id"] == id; },
                  timeout);
}

std::optional<Json> JsonLinesChild::wait_for(const std::function<bool(const Json&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = consumed_; i < lines_.size(); ++i) {
      if (pred(lines_[i])) {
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

std::optional<ExitStatus> JsonLinesChild::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = process_->try_wait();
    if (status && status->has_value()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace quorvel::test
