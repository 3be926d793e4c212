#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
}

// A tool that exits without reading must not take the application down with SIGPIPE.
// The disposition is the process's: nothing here wants the signal (libcurl runs with
// CURLOPT_NOSIGNAL and leaves SIGPIPE to the application, and children start with
// default dispositions), so SIG_DFL becomes SIG_IGN; an installed handler stays.
void ignore_sigpipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Writes as much of `text` as the tool takes before the deadline; errors end it quietly.
void feed(int fd, std::string_view text, Clock::time_point deadline, const StopToken& stop) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (!text.empty() && Clock::now() < deadline && !stop.stop_requested()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;  // EPIPE and the like: the tool has gone
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void wait_bounded(Process& tool, Clock::time_point deadline, const StopToken& stop) {
  auto pause = std::chrono::milliseconds(2);
  while (Clock::now() < deadline && !stop.stop_requested()) {
    auto status = tool.try_wait();
    if (!status || status->has_value()) return;  // exited (or cannot be waited for)
    std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(millis_until(deadline))));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  (void)tool.kill();
  (void)tool.wait();
}

}  // namespace

ClipboardEnvironment ClipboardEnvironment::from_process() {
  ClipboardEnvironment env;
#if defined(__APPLE__)
  env.macos = true;
#endif
  env.wayland_display = non_empty_env("WAYLAND_DISPLAY");
  env.x_display = non_empty_env("DISPLAY");
  return env;
}

std::vector<ClipboardTool> clipboard_tools(const ClipboardEnvironment& env) {
  if (env.macos) return {ClipboardTool{{"pbcopy"}, {"LC_ALL", "LC_CTYPE=UTF-8", "LANG=en_US.UTF-8"}}};
  std::vector<ClipboardTool> tools;
  const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (set(env.wayland_display)) tools.push_back({{"wl-copy"}});
  // Under XWayland both are set; xclip then stands in when wl-copy is not installed.
  if (set(env.x_display)) tools.push_back({{"xclip", "-selection", "clipboard"}});
  return tools;
}

std::expected<void, std::string> copy_to_clipboard(
    std::string_view text, const std::vector<ClipboardTool>& tools,
    std::chrono::milliseconds bound, StopToken stop) {
  std::string last_error = "kein Zwischenablage-Programm für diese Sitzung";
  ignore_sigpipe();
  for (const auto& [argv, env] : tools) {
    if (argv.empty()) continue;
    auto tool = Process::spawn(argv.front(), {argv.begin() + 1, argv.end()},
                               SpawnOptions{Stdio::Pipe, Stdio::Inherit, Stdio::Inherit, env});
    if (!tool) {
      last_error = argv.front() + ": " + tool.error();
      continue;
    }
    const auto deadline = Clock::now() + bound;
    const int fd = tool->take_stdin();
    feed(fd, text, deadline, stop);
    ::close(fd);
    wait_bounded(*tool, deadline, stop);
    return {};
  }
  return std::unexpected(last_error);
}

}  // namespace quorvel
