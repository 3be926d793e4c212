#include "platform/watched_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel {
namespace fs = std::filesystem;

struct WatchedProcess::Shared {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool reporting = true;  // false once a stop began or the handle went away
  OnOwnEnd on_own_end;
  std::thread thread;
};

namespace {

// Blocks until `pid` has ended and leaves it waitable (a zombie keeps its pid).
ExitStatus wait_without_reaping(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  ExitStatus status;
  if (r != 0) return status;  // reaped elsewhere: nothing left to tell
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

std::expected<WatchedProcess, std::string> WatchedProcess::watch(Process process, OnOwnEnd on_own_end,
                                                                 StopPolicy policy) {
  if (process.pid() <= 0) return std::unexpected(std::string("kein Prozess"));
  WatchedProcess watched;
  watched.shared_ = std::make_shared<Shared>();
  watched.shared_->on_own_end = std::move(on_own_end);
  const pid_t pid = process.pid();
  try {
    watched.shared_->thread = std::thread([shared = watched.shared_, pid] {
      const ExitStatus status = wait_without_reaping(pid);
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->ended_cv.notify_all();
      if (shared->reporting && shared->on_own_end) {
        try {
          shared->on_own_end(status);
        } catch (...) {
          // A failing report must not take the process down.
        }
      }
      shared->on_own_end = nullptr;
    });
  } catch (const std::system_error& e) {
    // Unwatched it would run unseen: end it instead.
    (void)process.kill();
    (void)process.wait();
    return std::unexpected(std::string(e.what()));
  }
  watched.process_ = std::move(process);
  watched.policy_ = std::move(policy);
  return watched;
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : shared_(std::move(other.shared_)),
      process_(std::move(other.process_)),
      policy_(std::move(other.policy_)),
      stopped_(other.stopped_) {
  other.process_.reset();
}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    process_ = std::move(other.process_);
    other.process_.reset();
    policy_ = std::move(other.policy_);
    stopped_ = other.stopped_;
  }
  return *this;
}

WatchedProcess::~WatchedProcess() { stop(); }

pid_t WatchedProcess::pid() const { return process_ ? process_->pid() : -1; }

std::expected<std::optional<ExitStatus>, std::string> WatchedProcess::try_wait() {
  if (!process_ || !shared_) return std::unexpected(std::string("kein Prozess"));
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended) return std::optional<ExitStatus>{};
  }
  if (shared_->thread.joinable()) shared_->thread.join();  // its report is done too
  // What the leader left running (a worker still serving the port) goes before the
  // reap: after it, the group's id may be someone else's.
  if (process_->leads_group()) (void)process_->kill();
  return process_->try_wait();
}

void WatchedProcess::stop() {
  if (!process_ || !shared_ || stopped_) return;
  stopped_ = true;
  const pid_t pid = process_->pid();  // > 0: watch() refuses any other
  const bool group = process_->leads_group();
  // Until the thread has seen the end, nothing has reaped the pid, so it cannot have
  // been reused; a group keeps its id while any member is left.
  const auto send = [&](int sig) {
    if (pid <= 0) return;  // kill(-1) or killpg(0) would reach processes not ours
    (void)(group ? ::killpg(pid, sig) : ::kill(pid, sig));
  };
  {
    std::unique_lock lock(shared_->mutex);  // waits for a report that is running
    shared_->reporting = false;
    if (!shared_->ended) {
      send(policy_.signal);
      if (!shared_->ended_cv.wait_for(lock, policy_.grace, [&] { return shared_->ended; })) send(SIGKILL);
    }
  }
  try {
    if (shared_->thread.joinable()) shared_->thread.join();
  } catch (const std::system_error&) {
    // Only a stop from inside the report could get here, and that one never returns
    // (the report holds the lock): nothing to do, but the destructor must not throw.
  }
  // A leader that ended on its own may have left its children running (a worker still
  // serving the port): the group is still its own until the reap. Once try_wait has
  // reaped it, that was done there, and Process::kill sends nothing.
  if (group) (void)process_->kill();
  (void)process_->wait();
  if (!policy_.scratch_dir.empty()) {
    std::error_code ec;
    fs::remove_all(policy_.scratch_dir, ec);  // does not follow symlinks inside
  }
}

}  // namespace quorvel
