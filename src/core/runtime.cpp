#include "core/runtime.h"

#include <atomic>

namespace quorvel {

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void(StopToken)> task) {
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Reap tasks that have ended so the list does not grow with every command.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{JoiningThread([task = std::move(task), done](StopToken stop) {
                          task(stop);
                          done->store(true);
                        }),
                        done});
  // `finished` joins (instantly) when it goes out of scope.
}

void Runtime::enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(lane_mutex_);
    lane_.push_back(std::move(work));
    if (lane_running_) return;
    lane_running_ = true;
  }
  spawn([this](StopToken) { drain_lane(); });
}

void Runtime::drain_lane() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(lane_mutex_);
      if (lane_.empty()) {
        lane_running_ = false;
        return;
      }
      work = std::move(lane_.front());
      lane_.pop_front();
    }
    work();
  }
}

void Runtime::shutdown() {
  std::list<Task> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
  all.clear();  // joins
}

}  // namespace quorvel
