#pragma once
// A shell script that stands in for ffmpeg (or mediamtx) in supervision tests: it
// records its argv and pid, notes when an earlier stand-in is still around at its
// start, and exits with the code the test writes to its control FIFO. It runs only
// shell built-ins, so a SIGKILL leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test {

class StandIn {
 public:
  // `stderr_text` is written to standard error right after the start.
  explicit StandIn(std::filesystem::path dir, std::string name = "ffmpeg",
                   std::string stderr_text = {})
      : dir_(std::move(dir)), program_(dir_ / name) {
    std::filesystem::create_directories(dir_);
    ::mkfifo((dir_ / "control").c_str(), 0600);
    std::ofstream script(program_, std::ios::trunc);
    script << "#!/bin/bash\n"
              "d=${0%/*}\n"
              // The earlier stand-in counts when it still exists as a sibling (same
              // parent), even as a zombie; an empty or reused pid does not.
              "prev=; [ -f \"$d/last\" ] && read -r prev < \"$d/last\"\n"
              "if [ -n \"$prev\" ] && read -r st 2>/dev/null < \"/proc/$prev/stat\"; then\n"
              "  case \"$st\" in \"$prev (\"*\") \"?\" $PPID \"*) echo \"$$ found $st\" >> \"$d/overlap\";; esac\n"
              "fi\n"
              "echo $$ > \"$d/last\"\n"
              "printf '%s\\n' \"$0\" \"$@\" > \"$d/argv.$$\"\n"
              // Open before the start is recorded: once a test sees the start, exit_with
              // finds a reader (an open without one fails).
              "exec 3<>\"$d/control\"\n"
              "echo $$ >> \"$d/starts\"\n";
    if (!stderr_text.empty()) script << "printf '%b' '" << stderr_text << "' >&2\n";
    script << "read -r rc <&3\n"
              "exit \"$rc\"\n";
    script.close();
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const { return program_; }

  // Pids in start order.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "starts");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  // argv of one start, argv[0] included.
  std::vector<std::string> argv(pid_t pid) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / ("argv." + std::to_string(pid)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Whether a stand-in started while the one before it still existed (even unreaped).
  bool overlapped() const { return std::filesystem::exists(dir_ / "overlap"); }
  // What each such start found: its pid and the earlier one's /proc stat line.
  std::string overlap_report() const {
    std::ifstream in(dir_ / "overlap");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Makes the running stand-in exit with `code`; false when none is running.
  bool exit_with(int code) const {
    const int fd = ::open((dir_ / "control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string line = std::to_string(code) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

// Neither running nor a zombie: the pid is gone.
inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process that are zombies (unreaped).
inline int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}



inline size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace quorvel::test
