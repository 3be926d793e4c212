// A program that starts children the way the application does and then waits to be
// killed: `sleep 600` from a thread that has ended by the time the pid is printed,
// and one from the main thread. Prints both pids on one line.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "platform/process.h"

int main() {
  std::optional<quorvel::Process> from_thread;
  std::thread([&] {
    if (auto p = quorvel::Process::spawn("sleep", {"600"})) from_thread.emplace(std::move(*p));
  }).join();
  auto from_main = quorvel::Process::spawn("sleep", {"600"});
  if (!from_thread || !from_main) return 1;
  std::printf("%d %d\n", static_cast<int>(from_thread->pid()), static_cast<int>(from_main->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
