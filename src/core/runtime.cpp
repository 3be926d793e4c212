/*
 * Runs tasks on their own threads and queued work on one lane thread that exists only while there
 * is work. Both kinds pass through `start`, which also reaps ended tasks. Separate mutexes guard
 * the quit gate, the lane and the task list, and joins happen with the list's mutex released, so
 * an ending task can still call in.
 */
#include "core/runtime.h"

#include <atomic>

namespace quorvel {

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void(StopToken)> task) { return start(std::move(task), false); }

bool Runtime::start(std::function<void(StopToken)> task, bool lane) {
  // Declared before the lock, so destroyed after it: the joins run with `mutex_` free.
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  if (closed_) return false;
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
                        done, lane});
  return true;
  // `finished` joins (instantly) when it goes out of scope.
}

void Runtime::enqueue(std::function<void()> work, std::function<void()> refuse) {
  bool queued = false;
  {
    std::lock_guard lock(lane_mutex_);
    if (!lane_closed_) {
      lane_.push_back(LaneItem{std::move(work), std::move(refuse)});
      queued = true;
      // The running lane will find this item: `drain_lane` clears the flag only under this mutex
      // and with the queue empty.
      if (lane_running_) return;
      lane_running_ = true;
    }
  }
  if (!queued) {  // quit has begun
    if (refuse) refuse();
    return;
  }
  if (!start([this](StopToken) { drain_lane(); }, true)) {
    // Quit began between queueing and starting the lane; begin_quit has refused the item.
    std::lock_guard lock(lane_mutex_);
    lane_running_ = false;
  }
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
      // Taken out first, so the lock is free while the item runs and the item may enqueue more.
      work = std::move(lane_.front().work);
      lane_.pop_front();
    }
    work();
  }
}

bool Runtime::unless_quitting(const std::function<void()>& work) {
  // Held throughout `work`, which therefore must not call `begin_quit` or this method: the mutex
  // is not recursive.
  std::lock_guard gate(gate_mutex_);
  if (quitting_) return false;
  work();
  return true;
}

void Runtime::begin_quit() {
  {
    std::lock_guard gate(gate_mutex_);
    quitting_ = true;
  }
  std::deque<LaneItem> refused;
  {
    std::lock_guard lock(lane_mutex_);
    // Closing and emptying under one lock means an item is either refused below or turned away in
    // `enqueue`, never lost.
    lane_closed_ = true;
    refused.swap(lane_);
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
  }
  for (auto& item : refused) {
    if (item.refuse) item.refuse();
  }
}

void Runtime::join_tasks() {
  std::list<Task> others;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (!it->lane) others.splice(others.end(), tasks_, it);
      it = next;
    }
  }
  others.clear();  // joins
}

void Runtime::shutdown() {
  // Harmless when repeated: a second call finds the lane empty and only requests the stops again.
  begin_quit();
  std::list<Task> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

}  // namespace quorvel
