#include "bridge/dead_connection_clearer.h"

#include <algorithm>
#include <utility>


namespace quorvel {

DeadConnectionClearer::DeadConnectionClearer(OnAnswered on_answered, std::chrono::milliseconds every,
                                             std::chrono::milliseconds knock_for, Knock knock)
    : on_answered_(std::move(on_answered)),
      knock_(knock ? std::move(knock) : Knock(knock_from)),
      every_(every),
      for_(knock_for),
      thread_([this](const StopToken& stop) { run(stop); }) {}

DeadConnectionClearer::~DeadConnectionClearer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // thread_, destroyed first, then stops the knock under way and joins.
}

void DeadConnectionClearer::clear(const ConnectionEnds& ends) {
  {
    std::lock_guard lock(mutex_);
    const auto until = Clock::now() + for_;
    const auto known = std::ranges::find(pending_, ends, &Pending::ends);
    if (known != pending_.end()) {
      known->until = until;
    } else {
      pending_.push_back({ends, until});
    }
  }
  wake_.notify_all();
}

std::size_t DeadConnectionClearer::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void DeadConnectionClearer::run(const StopToken& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    std::erase_if(pending_, [now = Clock::now()](const Pending& p) { return p.until <= now; });
    if (pending_.empty()) continue;
    // In turn: the first goes to the back, so several are knocked alike.
    std::ranges::rotate(pending_, pending_.begin() + 1);
    const ConnectionEnds ends = pending_.back().ends;
    const auto started = Clock::now();
    lock.unlock();
    const auto answer = knock_(ends.local, ends.peer, every_, stop);
    lock.lock();
    if (stopping_) return;
    if (answer && *answer == KnockAnswer::NoAnswer) {
      // An unreachable network answers at once: the next knock still waits its turn.
      wake_.wait_until(lock, started + every_ / std::max<std::size_t>(pending_.size(), 1), [&] { return stopping_; });
      continue;
    }
    // Answered, our old end still there, or a knock that cannot be made: done with it.
    std::erase_if(pending_, [&](const Pending& p) { return p.ends == ends; });
    if (answer && *answer == KnockAnswer::Answered) {
      lock.unlock();
      on_answered_(ends);
      lock.lock();
    }
  }
}

}  // namespace quorvel
