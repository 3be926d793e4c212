#pragma once
// Linux only: the fields of /proc/<pid>/stat that the application reads. The command
// name in parentheses may hold blanks and parentheses, so the fields count from the
// last ')'.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

struct ProcStat {
  char state = '?';             // field 3: 'R', 'S', 'Z' (zombie), 'X' (dead) …
  pid_t ppid = 0;               // field 4
  pid_t pgrp = 0;               // field 5: the process group
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot
};

// The fields of one stat line; nullopt when it does not read as one.
std::optional<ProcStat> parse_proc_stat(std::string_view line);
// /proc/<pid>/stat read and parsed; nullopt when there is no such process to read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace quorvel
