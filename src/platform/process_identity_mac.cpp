#include "platform/process_identity.h"

#include <libproc.h>
#include <sys/proc_info.h>

namespace quorvel {

// xnu's proc_pidinfo(PROC_PIDTBSDINFO) answers the record's size when it filled it,
// 0 (errno set) for no such process or one of another user; a zombie has no path.
std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct proc_bsdinfo info {};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info)) !=
      static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int length = proc_pidpath(pid, path, sizeof path);
  if (length <= 0) return std::nullopt;
  return ProcessIdentity{.pid = pid,
                         .start_time = info.pbi_start_tvsec * 1000000u + info.pbi_start_tvusec,
                         .path = std::string(path, static_cast<size_t>(length))};
}

}  // namespace quorvel
