#pragma once
// Writes to a store whose calls may wait on a person (the Keychain's access prompt),
// bounded for the caller and kept in order for the store: per account one write runs
// at a time; a write asked for while one runs waits behind it, and of the writes that
// wait only the newest is kept (an older one would be overwritten at once; it is told
// so). A caller stops waiting at its bound, but its write goes on and lands in order,
// so an older value can never be stored after a newer one. A write that ends after its
// caller stopped waiting is reported to `settled`, on the writing thread.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class OrderedWrites {
 public:
  using Op = std::function<std::expected<void, std::string>(const std::string& account, const std::string& value)>;
  // `superseded`: a newer write took this one's place before it ran; nothing was written.
  using Settled = std::function<void(const std::string& account, const std::expected<void, std::string>& result,
                                     bool superseded, std::chrono::system_clock::time_point asked)>;

  static constexpr const char* kSuperseded = "durch eine neuere Speicherung ersetzt";
  static constexpr const char* kTimedOut = "Zeitüberschreitung beim Schlüsselbund";

  explicit OrderedWrites(Op op);
  // Threads still writing keep what they need; they never touch this object.
  ~OrderedWrites() = default;
  OrderedWrites(const OrderedWrites&) = delete;
  OrderedWrites& operator=(const OrderedWrites&) = delete;

  // Where writes that end after their caller's bound are reported; may be set at any time.
  void on_settled(Settled settled);

  // The write's result, or kTimedOut once `bound` has passed (the write goes on), or
  // kSuperseded when a newer write for the account replaced it while it waited.
  std::expected<void, std::string> write(std::string_view account, std::string_view value,
                                         std::chrono::milliseconds bound);

 private:
  struct Job {
    std::string value;
    std::chrono::system_clock::time_point asked = std::chrono::system_clock::now();
    std::optional<std::expected<void, std::string>> result;
    bool abandoned = false;  // its caller stopped waiting
  };
  struct Lane {
    bool running = false;
    std::shared_ptr<Job> waiting;
  };
  struct State {
    Op op;
    Settled settled;
    std::mutex mutex;
    std::condition_variable done;
    std::map<std::string, Lane, std::less<>> lanes;
  };
  static void run(std::shared_ptr<State> state, std::string account, std::shared_ptr<Job> job);
  static void finish(State& state, const std::string& account, Job& job, std::expected<void, std::string> result,
                     bool superseded, std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel
