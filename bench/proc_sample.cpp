/*
 * Reads CPU time and memory of a process and its descendants from /proc and sums them into one
 * Sample. A CPU figure needs two walks of the tree with a wait between them, while memory is read
 * once, from the processes of the last walk. Processes may come and go meanwhile: one whose stat
 * cannot be read is skipped, and a memory field that cannot be found counts as zero.
 */
#include "proc_sample.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quorvel::bench {

std::optional<ProcInfo> read_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")". For "42 (a) b) S 1" the name is "a) b", and the fields split after it start at the state.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return std::nullopt;
  // After the name: state(0) ppid(1) … utime(11) stime(12).
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0 s.
  return ProcInfo{pid, static_cast<pid_t>(std::stol(f[1])), text.substr(open + 1, close - open - 1),
                  (std::stod(f[11]) + std::stod(f[12])) / hz};
}

std::vector<ProcInfo> tree(pid_t root) {
  std::vector<ProcInfo> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto p = read_proc(std::stoi(name))) all.push_back(*p);
  }
  std::vector<ProcInfo> out;
  // Walks down from the root by parent pid over the one list taken above, so /proc is not read
  // again for each level.
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& info : all) {
      if (info.pid == p) out.push_back(info);
      if (info.ppid == p) frontier.push_back(info.pid);
    }
  }
  return out;
}

namespace {
long field_kib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    // The colon in the key keeps "Pss:" from matching longer names such as "Pss_Anon:". stol skips
    // the padding and stops at the unit.
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

void add_memory(Sample& s, pid_t root, const std::vector<ProcInfo>& procs) {
  for (const auto& p : procs) {
    const long rss = rss_kib(p.pid);
    const long pss = pss_kib(p.pid);
    s.tree_rss_mib += rss;
    s.tree_pss_mib += pss;
    s.tree_uss_mib += uss_kib(p.pid);
    s.tree_anon_mib += anon_kib(p.pid);
    if (p.pid == root) {
      s.core_rss_mib = rss;
      s.core_pss_mib = pss;
    }
    if (p.comm.starts_with("WebKitWebProces")) s.web_pss_mib += pss;
    if (p.comm == "ffmpeg") {
      s.forwarder_rss_mib += rss;
      s.forwarder_pss_mib += pss;
    }
  }
  // Dividing only after summing keeps the fractions: three processes of 700 KiB give 2 MiB, where
  // dividing each first would give 0. The fields change unit here, so a Sample can go through this
  // function only once.
  for (long* v : {&s.tree_rss_mib, &s.tree_pss_mib, &s.tree_uss_mib, &s.tree_anon_mib, &s.core_rss_mib, &s.core_pss_mib, &s.web_pss_mib,
                  &s.forwarder_rss_mib, &s.forwarder_pss_mib}) {
    *v /= 1024;
  }
  s.processes = procs.size();
}
}  // namespace

long rss_kib(pid_t pid) { return field_kib(pid, "status", "VmRSS:"); }
long pss_kib(pid_t pid) { return field_kib(pid, "smaps_rollup", "Pss:"); }
long anon_kib(pid_t pid) { return field_kib(pid, "smaps_rollup", "Anonymous:"); }
long uss_kib(pid_t pid) {
  return field_kib(pid, "smaps_rollup", "Private_Clean:") + field_kib(pid, "smaps_rollup", "Private_Dirty:");
}

Sample measure(pid_t root, std::chrono::milliseconds window) {
  std::map<pid_t, ProcInfo> before;
  for (const auto& p : tree(root)) before.emplace(p.pid, p);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto after = tree(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Sample s;
  for (const auto& p : after) {
    const auto it = before.find(p.pid);
    // A process that started during the window has no earlier reading, so all its CPU time counts.
    // One that ended is missing from the second walk and adds nothing. Using 0.5 s in a 2 s window
    // gives 25 %, and several busy cores can exceed 100 %.
    const double used = p.cpu_seconds - (it == before.end() ? 0.0 : it->second.cpu_seconds);
    const double pct = 100.0 * used / wall;
    s.tree_cpu_pct += pct;
    if (p.pid == root) s.core_cpu_pct = pct;
    if (p.comm == "ffmpeg") s.forwarder_cpu_pct += pct;
    if (p.comm.starts_with("WebKitWebProces")) s.web_cpu_pct += pct;
    if (p.comm.starts_with("WebKitNetworkPr")) s.network_cpu_pct += pct;
  }
  add_memory(s, root, after);
  return s;
}

Sample memory_now(pid_t root) {
  Sample s;
  add_memory(s, root, tree(root));
  return s;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace quorvel::bench
