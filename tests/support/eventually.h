#pragma once
// Waiting for a condition with a bound, header-only so that the platform layer's tests
// can use it without the rest of the test support.
#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::test {

// Polls `pred` (every 5 ms) until it holds or `timeout` passes; whether it held.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::test
