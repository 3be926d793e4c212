/*
 * Pairs the start time and state from the stat entry with the target of the exe link; if either
 * cannot be read there is no identity.
 */
#include "platform/process_identity.h"

#include <filesystem>

#include "platform/proc_stat_linux.h"

namespace quorvel {

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  // 'X' marks a dead process, refused like a zombie.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return ProcessIdentity{.pid = pid, .start_time = stat->start_time, .path = exe.string()};
}

}  // namespace quorvel
