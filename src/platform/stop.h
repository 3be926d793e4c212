#pragma once
// Cooperative stopping for the task threads: a stop source, its tokens, callbacks run on
// a stop, and a thread that asks its task to stop and joins it when it is destroyed.
//
// The standard's std::jthread and <stop_token> are missing from the C++ library of the
// Xcode versions the Mac build supports (Apple's libc++ has them only from LLVM 20 on,
// before that behind -fexperimental-library), so the application uses these instead. They
// keep the standard's meaning for what the code needs: a source's request is seen by every
// token at once, a callback registered after the request runs at once in the registering
// thread, and destroying a callback waits for it if it is running on another thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace detail {
struct StopState;
}

class StopToken {
 public:
  StopToken() noexcept = default;  // never signalled
  bool stop_requested() const noexcept;
  // Whether a stop can still arrive, or has arrived.
  bool stop_possible() const noexcept { return state_ != nullptr; }
  // Waits up to `timeout`; false as soon as a stop is requested (at once if it already
  // was), true when the time ran out without one.
  bool sleep_for(std::chrono::nanoseconds timeout) const;

  friend bool operator==(const StopToken& a, const StopToken& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();  // a fresh stop state
  struct NoState {};
  explicit StopSource(NoState) noexcept {}

  // True for the one call that made the request.
  bool request_stop() noexcept;
  bool stop_requested() const noexcept;
  bool stop_possible() const noexcept { return state_ != nullptr; }
  StopToken get_token() const noexcept { return StopToken(state_); }

  friend bool operator==(const StopSource& a, const StopSource& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `callback` once when the token's source requests a stop: at once, in this thread,
// if it already has. Not copyable or movable; destroying it unregisters the callback, and
// waits for it if another thread is running it right then.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  friend struct detail::StopState;
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> callback_;
  bool registered_ = false;
};

// A thread with its own stop source, handed to the task if it takes a StopToken.
// Destroying or assigning over a joinable one requests a stop and joins.
class JoiningThread {
 public:
  JoiningThread() noexcept : source_(StopSource::NoState{}) {}
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JoiningThread>)
  explicit JoiningThread(F&& task) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken>) {
      thread_ = std::thread(std::forward<F>(task), source_.get_token());
    } else {
      thread_ = std::thread(std::forward<F>(task));
    }
  }
  JoiningThread(JoiningThread&& other) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      finish();
      thread_ = std::move(other.thread_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~JoiningThread() { finish(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  bool request_stop() noexcept { return source_.request_stop(); }
  StopToken get_stop_token() const noexcept { return source_.get_token(); }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    source_.request_stop();
    thread_.join();
  }
  StopSource source_;
  std::thread thread_;
};

}  // namespace quorvel
