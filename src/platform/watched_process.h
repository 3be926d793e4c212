#pragma once
// A child process with a thread that waits for its end, so an end nobody asked for is
// reported at once instead of being found (or missed) later. The thread waits without
// reaping, which keeps the pid from being reused while anything may still signal it;
// the reap happens only after the thread has seen the end.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace quorvel {

// How a deliberate stop ends the child and what it clears afterwards. A child that
// leads a process group of its own (SpawnOptions::own_process_group) is signalled as a
// group: what it forked (nginx's worker) gets the signal with it, nothing outside does.
struct StopPolicy {
  int signal = SIGKILL;
  // How long `signal` may take before the child (its group) gets SIGKILL.
  std::chrono::milliseconds grace{0};
  // A directory that belongs to the child alone; removed once it has ended.
  std::filesystem::path scratch_dir;
};

class WatchedProcess {
 public:
  // Runs on the watching thread when the child ends without `stop`. Not called once
  // `stop` has begun or the handle is destroyed.
  using OnOwnEnd = std::function<void(const ExitStatus&)>;

  // Refuses a process without a pid (a moved-from handle): nothing to watch or signal.
  static std::expected<WatchedProcess, std::string> watch(Process process, OnOwnEnd on_own_end,
                                                          StopPolicy policy = {});
  WatchedProcess(WatchedProcess&&) noexcept;
  // Stops the child this handle held, as `stop` does, before taking the other's.
  WatchedProcess& operator=(WatchedProcess&&) noexcept;
  // Stops the child as `stop` does, with its own policy: a lost handle leaves neither
  // a worker nor a scratch directory behind. Blocks for up to the policy's grace.
  ~WatchedProcess();

  pid_t pid() const;
  // Whether the child has been reaped (by try_wait or stop): from then on its pid names
  // no process of ours.
  bool reaped() const { return !process_ || process_->reaped(); }
  // nullopt while it runs; its status once it has ended (then reaped, after a SIGKILL
  // to what is left of its group: no signal goes to a group whose leader is reaped).
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Ends the child on purpose (no report), reaps it and clears its scratch directory;
  // for a child that has already ended only the last two, after a SIGKILL to what is
  // left of its group. Only the first call does anything.
  void stop();

 private:
  struct Shared;
  WatchedProcess() = default;
  std::shared_ptr<Shared> shared_;
  std::optional<Process> process_;
  StopPolicy policy_;
  bool stopped_ = false;
};

}  // namespace quorvel
