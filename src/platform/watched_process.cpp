#include "platform/watched_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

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

// The direct children of `pid` (Linux names them in /proc), so a forced stop also
// reaches the workers of a server whose master cannot pass the signal on any more.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.push_back(child);
#else
  (void)pid;
#endif
  return out;
}

}  // namespace

std::expected<WatchedProcess, std::string> WatchedProcess::watch(Process process, OnOwnEnd on_own_end,
                                                                 StopPolicy policy) {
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
    : shared_(std::move(other.shared_)), process_(std::move(other.process_)), policy_(std::move(other.policy_)) {
  other.process_.reset();
}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    process_ = std::move(other.process_);
    other.process_.reset();
    policy_ = std::move(other.policy_);
  }
  return *this;
}

WatchedProcess::~WatchedProcess() { release(); }

void WatchedProcess::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);  // waits for a report that is running
    shared_->reporting = false;
    shared_->on_own_end = nullptr;
  }
  if (shared_->thread.joinable()) shared_->thread.detach();
  shared_.reset();
}

pid_t WatchedProcess::pid() const { return process_ ? process_->pid() : -1; }

std::expected<std::optional<ExitStatus>, std::string> WatchedProcess::try_wait() {
  if (!process_ || !shared_) return std::unexpected(std::string("kein Prozess"));
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended) return std::optional<ExitStatus>{};
  }
  if (shared_->thread.joinable()) shared_->thread.join();  // its report is done too
  return process_->try_wait();
}

void WatchedProcess::stop() {
  if (!process_ || !shared_) return;
  const pid_t pid = process_->pid();
  std::unique_lock lock(shared_->mutex);  // waits for a report that is running
  shared_->reporting = false;
  if (!shared_->ended) {
    // The pid cannot have been reused: nothing reaps it before the thread has seen
    // its end, and that has not happened yet.
    ::kill(pid, policy_.signal);
    if (!shared_->ended_cv.wait_for(lock, policy_.grace, [&] { return shared_->ended; })) {
      for (pid_t child : children_of(pid)) ::kill(child, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  lock.unlock();
  if (shared_->thread.joinable()) shared_->thread.join();
  (void)process_->wait();
  if (!policy_.scratch_dir.empty()) {
    std::error_code ec;
    fs::remove_all(policy_.scratch_dir, ec);  // does not follow symlinks inside
  }
}

}  // namespace quorvel
