#pragma once
// The asynchronous task run time: detached tasks on their own threads. Each task gets
// a stop token that is signalled when the application quits; `shutdown` signals all
// of them and waits until they have ended.
//
// Besides, one ordered lane: work queued there runs one item at a time, in the order
// it was queued, on a task thread. The shells run the set-up step and every command
// from the page through it, so the window's thread never waits on the keyring and a
// command never overtakes the one sent before it.
//
// Quitting comes in steps (see app/lifecycle): `begin_quit` at once, `join_tasks` for
// the stop-aware tasks, and only at the end `shutdown`, which also waits for the item
// on the lane (bounded only by the keyring's deadlines).
#include <atomic>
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

  // Starts `task` on a thread of its own; false (and `task` never runs) once quit has
  // begun.
  bool spawn(std::function<void(StopToken)> task);
  // Runs `work` on the ordered lane after everything queued before it. Work that has
  // not started when quit begins does not run: `refuse` runs instead, on the quitting
  // thread (or at once, on the caller's, once quit has begun), so a waiting caller
  // still gets its answer.
  void enqueue(std::function<void()> work, std::function<void()> refuse = {});

  // Runs `work` unless quit has begun; a quit that begins meanwhile waits for it in
  // `begin_quit`. False when it did not run.
  bool unless_quitting(const std::function<void()>& work);

  // Returns without waiting on any task: no task starts any more, every task is told
  // to stop, and the lane's waiting items are refused.
  void begin_quit();
  // Waits for every task but the ordered lane; each has been told to stop.
  void join_tasks();
  // Quits (if that has not begun) and waits for every task, the lane's last item too.
  void shutdown();

 private:
  struct Task {
    JoiningThread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool lane = false;
  };
  struct LaneItem {
    std::function<void()> work;
    std::function<void()> refuse;
  };
  bool start(std::function<void(StopToken)> task, bool lane);
  void drain_lane();

  std::mutex gate_mutex_;  // held by `unless_quitting`'s work; then `quitting_` is set
  bool quitting_ = false;
  std::mutex mutex_;
  std::list<Task> tasks_;
  bool closed_ = false;
  std::mutex lane_mutex_;
  std::deque<LaneItem> lane_;
  bool lane_running_ = false;
  bool lane_closed_ = false;
};

}  // namespace quorvel
