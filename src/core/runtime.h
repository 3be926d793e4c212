#pragma once
// The asynchronous task run time: detached tasks on their own threads. Each task gets
// a stop token that is signalled when the application quits; `shutdown` signals all
// of them and waits until they have ended.
//
// Besides, one ordered lane: work queued there runs one item at a time, in the order
// it was queued, on a task thread. The shells run the set-up step and every command
// from the page through it, so the window's thread never waits on the keyring and a
// command never overtakes the one sent before it.
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include "platform/stop.h"
#include <thread>

namespace quorvel {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  void spawn(std::function<void(StopToken)> task);
  // Runs `work` on the ordered lane after everything queued before it. Work still
  // queued at `shutdown` runs to its end before `shutdown` returns.
  void enqueue(std::function<void()> work);
  void shutdown();

 private:
  struct Task {
    JoiningThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void drain_lane();
  std::mutex mutex_;
  std::list<Task> tasks_;
  bool closed_ = false;
  std::mutex lane_mutex_;
  std::deque<std::function<void()>> lane_;
  bool lane_running_ = false;
};

}  // namespace quorvel
