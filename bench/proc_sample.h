#pragma once
// What a process tree costs, read from /proc: CPU time over a window, resident and
// proportional set sizes (Pss: shared pages split among the sharers, so a tree's sum
// is honest, where its RSS sum counts every shared library once per process).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  std::string comm;
  double cpu_seconds;  // utime + stime
};

std::optional<ProcInfo> read_proc(pid_t pid);
// `root` and every process below it.
std::vector<ProcInfo> tree(pid_t root);

long rss_kib(pid_t pid);
long pss_kib(pid_t pid);  // from smaps_rollup
long uss_kib(pid_t pid);   // Private_Clean + Private_Dirty, from smaps_rollup
long anon_kib(pid_t pid);  // Anonymous (heaps, JS heap, buffers): moves only with the process's own use

struct Sample {
  double core_cpu_pct = 0;
  double tree_cpu_pct = 0;
  double forwarder_cpu_pct = 0;
  long core_rss_mib = 0;
  long core_pss_mib = 0;
  long tree_rss_mib = 0;
  long tree_pss_mib = 0;
  long web_pss_mib = 0;  // WebKit's web processes
  long tree_uss_mib = 0;   // pages no other process maps (moves when others map the same libraries)
  long tree_anon_mib = 0;  // anonymous pages: the tree's own data, whoever else runs
  double web_cpu_pct = 0;
  double network_cpu_pct = 0;
  long forwarder_rss_mib = 0;
  long forwarder_pss_mib = 0;
  size_t processes = 0;
};

// CPU over `window` (as % of one core), memory at its end. A process named ffmpeg in
// the tree is the forwarder.
Sample measure(pid_t root, std::chrono::milliseconds window);

// The tree's memory now (no CPU window).
Sample memory_now(pid_t root);

// The median of `values` (which it sorts); 0 when empty.
double median(std::vector<double> values);

}  // namespace quorvel::bench
