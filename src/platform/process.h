#pragma once
// A child process: explicit argv, no shell, descriptors of the parent never inherited,
// standard input from the null device unless asked otherwise.
//
// The handle owns the child: dropping it (or assigning over it) kills a child that
// still runs with SIGKILL, reaps it, and closes the parent's pipe ends, so a lost
// handle can never leave an orphan or a zombie behind. Dropping blocks until the
// exit, which SIGKILL makes immediate. A child that should end on its own is waited
// for before its handle goes.
//
// No descriptor of the spawn's own (its pipes, the start report) is ever 0, 1 or 2,
// even when the application was started with those closed: a pipe end there would be
// overwritten by the child's standard streams (see make_pipe in process.cpp).
//
// Children never outlive the application. On Linux each child is created with
// PR_SET_PDEATHSIG(SIGKILL), so the kernel kills it when the application ends in any
// way, SIGKILL and crashes included. That signal follows the *thread* that created
// the child, so every child is created by one spawning thread that lives as long as
// the process: a child started from a task thread that ends keeps running. A helper a
// child forks for itself (a clipboard tool serving its selection) is not covered.
// macOS has no parent-death signal. A child cannot watch its parent itself (ffmpeg
// would have to register a kqueue EVFILT_PROC/NOTE_EXIT filter), so that would take a
// small helper process between the application and each child; the Mac build has
// none: there the children end with the quit path only (close, Quit, SIGTERM, SIGINT,
// SIGHUP), and after a SIGKILL or a crash of the application they keep running. This
// is unverified on a Mac.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel {

class ChildRecord;

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Changes to the parent's environment for this child: "NAME=value" sets NAME, a
  // bare "NAME" removes it. Empty: the child gets the parent's environment as it is.
  std::vector<std::string> env = {};
  // What the kernel sends the child when the application ends without its quit path
  // (Linux only). SIGKILL by default; a server that must take its own children down
  // (nginx's master ends its worker on SIGTERM, not on SIGKILL) asks for SIGTERM.
  int death_signal = SIGKILL;
  // A process group of its own with the child as its leader, so that everything it
  // forks can be signalled as one (killpg) and nothing else is. The terminal's signals
  // (Ctrl-C's SIGINT, SIGQUIT, a hang-up's SIGHUP) then reach the application alone,
  // not the child: the application's quit path has to stop it.
  bool own_process_group = false;
  // Where the child is noted from its start until its reap, so that a launch after a
  // crash can end it (see platform/child_record.h). Must outlive the handle.
  ChildRecord* record = nullptr;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited normally
  std::optional<int> signal;  // set when a signal ended it
};

class Process {
 public:
  // `program` with a slash is a path; without one it is searched in PATH.
  static std::expected<Process, std::string> spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   SpawnOptions options = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills and reaps a child that still runs

  pid_t pid() const { return pid_; }
  // Whether the child leads a process group of its own (SpawnOptions::own_process_group).
  bool leads_group() const { return leads_group_; }
  // Whether it has been reaped: its pid (and its group's id) may be someone else's then.
  bool reaped() const { return exited_.has_value(); }
  // nullopt while it runs; the status once it has exited (reaped then).
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL, to the whole group when the child leads one. Refused once reaped: the pid
  // (and the group's id) may belong to someone else then.
  std::expected<void, std::string> kill();
  std::expected<ExitStatus, std::string> wait();

  // Parent ends of the pipes asked for (-1 otherwise). take_* hands ownership over.
  int stdin_fd() const { return in_fd_; }
  int stderr_fd() const { return err_fd_; }
  int take_stdin();
  int take_stderr();
  int take_stdout();

 private:
  Process() = default;
  void end_child() noexcept;
  void close_fds();
  void reaped();
  pid_t pid_ = -1;
  bool leads_group_ = false;
  ChildRecord* record_ = nullptr;
  std::optional<ExitStatus> exited_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Drains a pipe on its own thread so the writer can never stall on a full buffer.
// Every line (ended by LF or CR; empty ones skipped; longer than kMaxLine cut into
// pieces) goes to `on_line`. `on_quiet(false)` runs when nothing arrived for `quiet`,
// `on_quiet(true)` once when reading ends. Both run on the reader's thread.
class PipeLineReader {
 public:
  static constexpr size_t kMaxLine = 2048;
  using LineFn = std::function<void(std::string_view)>;
  using QuietFn = std::function<void(bool at_end)>;

  // Takes ownership of `fd` (closed also when starting fails).
  static std::expected<std::unique_ptr<PipeLineReader>, std::string> start(
      int fd, LineFn on_line, QuietFn on_quiet = {},
      std::chrono::milliseconds quiet = std::chrono::milliseconds(250));
  PipeLineReader(const PipeLineReader&) = delete;
  PipeLineReader& operator=(const PipeLineReader&) = delete;
  ~PipeLineReader();  // stop()

  // Reads what is already in the pipe, then ends the thread and joins it; returns at
  // once even if some other process still holds the pipe's write end.
  void stop();

 private:
  PipeLineReader(int fd, int wake_read, int wake_write);
  void run(LineFn on_line, QuietFn on_quiet, std::chrono::milliseconds quiet);
  int fd_;
  int wake_read_;
  int wake_write_;
  std::thread thread_;
};

}  // namespace quorvel
