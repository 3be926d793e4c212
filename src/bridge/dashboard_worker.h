#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/run_inbox.h"
#include "core/config.h"
#include "platform/http.h"
#include "platform/stop.h"

namespace quorvel::bridge_run {

// The run's dashboard requests, one at a time on a thread of their own with the run's
// one client, so a slow or hung dashboard never holds up what the supervisor does about
// the relay. Results go to the inbox in the order of the requests.
class HttpWorker {
 public:
  enum class Job { Poll, Progress };

  HttpWorker(HttpClient& client, const Config& cfg, StopToken run_stop, std::shared_ptr<Inbox> inbox)
      : client_(client), cfg_(cfg), inbox_(std::move(inbox)),
        on_run_stop_(run_stop, [this] { cancel_.request_stop(); }), thread_([this] { work(); }) {}
  HttpWorker(const HttpWorker&) = delete;
  HttpWorker& operator=(const HttpWorker&) = delete;
  // Cancels a request in flight and joins.
  ~HttpWorker() {
    cancel_.request_stop();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        if (quit_) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      try {
        if (job == Job::Poll) {
          inbox_->post(PollDone{poll_instance_info(client_, cfg_, cancel_.get_token())});
        } else {
          inbox_->post(ProgressDone{fetch_vastai_progress(client_, cfg_, cancel_.get_token())});
        }
      } catch (...) {
        inbox_->post(HttpThrew{std::current_exception()});
      }
    }
  }

  HttpClient& client_;
  const Config& cfg_;
  std::shared_ptr<Inbox> inbox_;
  StopSource cancel_;
  StopCallback on_run_stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace quorvel::bridge_run
