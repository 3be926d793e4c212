/*
 * Runs each account's writes one after another on a detached thread that exists only while that
 * account has work. Callers, threads and the report callback meet in one shared State under a
 * single mutex, which is released while the store operation or a report runs. A job's result and
 * its abandoned flag change only under that mutex, so an outcome either reaches the waiting caller
 * or counts as late.
 */
#include "platform/ordered_writes.h"

#include <system_error>
#include <utility>
#include <thread>

namespace quorvel {

OrderedWrites::OrderedWrites(Op op) : state_(std::make_shared<State>()) { state_->op = std::move(op); }

void OrderedWrites::on_settled(Settled settled) {
  std::lock_guard lock(state_->mutex);
  state_->settled = std::move(settled);
}

// Called with the lock held; reports an abandoned job's end without it.
void OrderedWrites::finish(State& state, const std::string& account, Job& job, std::expected<void, std::string> result,
                           bool superseded, std::unique_lock<std::mutex>& lock) {
  job.result = std::move(result);
  state.done.notify_all();
  if (!job.abandoned || !state.settled) return;
  // Copied under the lock, because on_settled may replace the callback once it is released.
  Settled settled = state.settled;
  const auto outcome = *job.result;
  lock.unlock();
  try {
    settled(account, outcome, superseded, job.asked);
  } catch (...) {
    // A failing report must not end the writing thread's process.
  }
  lock.lock();
}

void OrderedWrites::run(std::shared_ptr<State> state, std::string account, std::shared_ptr<Job> job) {
  while (job) {
    auto result = state->op(account, job->value);
    std::unique_lock lock(state->mutex);
    finish(*state, account, *job, std::move(result), false, lock);
    Lane& lane = state->lanes[account];
    // The lane still counts as running during the report, so a write arriving then has queued here
    // and is picked up now.
    job = std::exchange(lane.waiting, nullptr);  // the newest that waited, in order
    if (!job) lane.running = false;
  }
}

std::expected<void, std::string> OrderedWrites::write(std::string_view account, std::string_view value,
                                                      std::chrono::milliseconds bound) {
  auto job = std::make_shared<Job>();
  job->value = std::string(value);
  std::unique_lock lock(state_->mutex);
  auto lane_it = state_->lanes.try_emplace(std::string(account)).first;
  Lane& lane = lane_it->second;
  if (lane.running) {
    if (auto older = std::exchange(lane.waiting, job)) {
      finish(*state_, lane_it->first, *older, std::unexpected(std::string(kSuperseded)), true, lock);
    }
  } else {
    try {
      // The new thread can't touch the lane before this caller's wait releases the mutex, so
      // running is set before run could clear it. If the start fails, running stays false and the
      // next write tries again.
      std::thread(run, state_, std::string(account), job).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    lane.running = true;
  }
  // The condition variable serves every account, so each caller checks its own job on waking.
  if (!state_->done.wait_for(lock, bound, [&] { return job->result.has_value(); })) {
    job->abandoned = true;
    return std::unexpected(std::string(kTimedOut));
  }
  return *job->result;
}

}  // namespace quorvel
