#pragma once
// What tells one process from a later one that got the same pid: its start time and its
// executable, as the kernel reports them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

struct ProcessIdentity {
  pid_t pid = -1;
  // Linux: clock ticks since boot (/proc/<pid>/stat, field 22); macOS: microseconds
  // since the epoch (proc_pidinfo's PROC_PIDTBSDINFO). Compared for equality only.
  std::uint64_t start_time = 0;
  std::string path;  // the executable (/proc/<pid>/exe; proc_pidpath)
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The process with this pid as it is now; nullopt when there is none (or it is a
// zombie, or the kernel does not tell this user).
std::optional<ProcessIdentity> identify_process(pid_t pid);

}  // namespace quorvel
