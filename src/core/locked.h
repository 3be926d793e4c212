#pragma once
#include <mutex>
#include <utility>

namespace quorvel {

// A value behind its own mutex. `with` holds the lock only for the callback, which
// must copy, test or replace the value and never do I/O or wait.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quorvel
