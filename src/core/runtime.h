#pragma once
// The asynchronous task run time: detached tasks on their own threads. Each task gets
// a stop token that is signalled when the application quits; `shutdown` signals all
// of them and waits until they have ended.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvel {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  void spawn(std::function<void(std::stop_token)> task);
  void shutdown();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace quorvel
