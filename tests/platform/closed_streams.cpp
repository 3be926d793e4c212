// Starts the way a launcher that closes standard streams starts the application, then
// spawns as the application does and writes what it saw to a file:
//   process_closed_streams RESULT_FILE N [no-close-range | inherit]
// closes descriptors 0..N-1 first; with "no-close-range" the kernel's close_range
// answers ENOSYS (as before Linux 5.9), and a descriptor without close-on-exec is open.
// With "inherit" it starts as the application's main does (open_standard_streams),
// opens a socket as GTK opens the display's, and gives the child its own input and
// output, as the clipboard tool gets them.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/standard_streams.h"

namespace {

bool refuse_close_range() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int result = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (result < 0) return 2;
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool no_close_range = mode == "no-close-range";
  const bool inherit = mode == "inherit";
  if (no_close_range) {
    if (!refuse_close_range()) return 3;
    if (::open("/dev/null", O_RDONLY) < 0) return 2;  // leaks into a child unless closed there
  }
  for (int fd = 0; fd < std::atoi(argv[2]); ++fd) ::close(fd);
  if (inherit) {
    if (!quorvel::open_standard_streams()) return 4;
    int display[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, display) != 0) return 2;
  }
  const quorvel::Stdio own = inherit ? quorvel::Stdio::Inherit : quorvel::Stdio::Null;

  std::string report;
  // As the forwarder is started: no input, output to the null device, errors to a pipe.
  auto listed = quorvel::Process::spawn(
      "/bin/sh", {"-c", "echo $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) >&2; ls /proc/self/fd >&2"},
      {.in = own, .out = own, .err = quorvel::Stdio::Pipe});
  if (listed) {
    report += read_all(listed->take_stderr());
    report += "exit " + std::to_string(listed->wait()->code.value_or(-1)) + "\n";
  } else {
    report += "start failed: " + listed.error() + "\n";
  }
  // Input through a pipe too.
  auto echoed = quorvel::Process::spawn("/bin/sh", {"-c", "cat >&2"},
                                        {.in = quorvel::Stdio::Pipe, .err = quorvel::Stdio::Pipe});
  if (echoed) {
    const int in = echoed->take_stdin();
    (void)!::write(in, "through stdin\n", 14);
    ::close(in);
    report += read_all(echoed->take_stderr());
  } else {
    report += "start failed: " + echoed.error() + "\n";
  }
  auto missing = quorvel::Process::spawn("/nonexistent/quorvel-missing", {});
  report += missing ? "missing program started\n" : "missing: " + missing.error() + "\n";

  (void)!::write(result, report.data(), report.size());
  ::close(result);
  return 0;
}
