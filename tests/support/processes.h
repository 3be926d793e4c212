#pragma once
// What runs on this machine, read from /proc: the children of a process and whether
// a process still runs, for tests that check that nothing outlives the application.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

struct ProcInfo {
  pid_t pid = -1;
  pid_t ppid = -1;
  char state = '?';
  std::string comm;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.comm = text.substr(open + 1, close - open - 1);
  info.state = text[close + 2];
  info.ppid = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return info;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
  auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The running children of `parent` (named `comm` when given).
inline std::vector<ProcInfo> children_of(pid_t parent, const std::string& comm = {}) {
  std::vector<ProcInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = proc_info(static_cast<pid_t>(std::stol(name)));
    if (!info || info->ppid != parent || process_ended(info->pid)) continue;
    if (!comm.empty() && info->comm != comm) continue;
    out.push_back(*info);
  }
  return out;
}

}  // namespace quorvel::test
