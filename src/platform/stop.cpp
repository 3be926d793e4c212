#include "platform/stop.h"

#include <atomic>
#include <list>

namespace quorvel {
namespace detail {

struct StopState {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable woken;  // sleepers; notified on the request
  std::condition_variable callback_done;
  std::list<StopCallback*> callbacks;
  StopCallback* running = nullptr;  // the callback being run by the requesting thread
  std::thread::id requester;

  bool request() {
    std::unique_lock lock(mutex);
    if (requested.exchange(true)) return false;
    requester = std::this_thread::get_id();
    woken.notify_all();
    // Run each callback with the lock released, so it may itself touch this state.
    while (!callbacks.empty()) {
      StopCallback* cb = callbacks.front();
      callbacks.pop_front();
      cb->registered_ = false;
      running = cb;
      lock.unlock();
      cb->callback_();
      lock.lock();
      running = nullptr;
      callback_done.notify_all();
    }
    return true;
  }
};

}  // namespace detail

bool StopToken::stop_requested() const noexcept { return state_ && state_->requested.load(); }

bool StopToken::sleep_for(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return true;
  }
  std::unique_lock lock(state_->mutex);
  return !state_->woken.wait_for(lock, timeout, [&] { return state_->requested.load(); });
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::request_stop() noexcept { return state_ && state_->request(); }

bool StopSource::stop_requested() const noexcept { return state_ && state_->requested.load(); }

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback)
    : state_(token.state_), callback_(std::move(callback)) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->requested.load()) {
      state_->callbacks.push_back(this);
      registered_ = true;
      return;
    }
  }
  callback_();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (registered_) {
    state_->callbacks.remove(this);
    return;
  }
  // Being run by the requesting thread: wait for it, unless that thread is this one
  // (a callback that destroys itself).
  if (state_->running == this && state_->requester != std::this_thread::get_id()) {
    state_->callback_done.wait(lock, [&] { return state_->running != this; });
  }
}

}  // namespace quorvel
