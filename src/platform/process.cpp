#include "platform/process.h"

#include "platform/child_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#endif

#include "platform/os_error.h"

extern char** environ;

namespace quorvel {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Moves `fd` to 3 or above (close-on-exec). An application started with 0, 1 or 2
// closed gets a new pipe there; in the child, where 0-2 are replaced by the standard
// streams, that end would be overwritten (a missing program reported as started, the
// error output going to the null device). The application's entry points open the
// null device on a closed 0-2 first thing (open_standard_streams); this keeps a spawn
// sound in a program that does not.
bool above_standard_streams(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  fd = moved;
  errno = err;
  return moved >= 0;
}

// A pipe whose both ends are close-on-exec and above the standard streams; the
// child's dup2 clears the flag on the copy that becomes its standard stream.
bool make_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  const bool read_end = above_standard_streams(fds[0]);
  const bool write_end = above_standard_streams(fds[1]);
  if (read_end && write_end) return true;
  const int err = errno;
  close_fd(fds[0]);
  close_fd(fds[1]);
  errno = err;
  return false;
}

// The parent's environment with `changes` applied, as NAME=value strings.
std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const std::string& c) { return name_of(c) == name_of(entry); });
    if (!changed) result.emplace_back(entry);
  }
  for (const std::string& c : changes) {
    if (c.find('=') != std::string::npos) result.push_back(c);
  }
  return result;
}

#if defined(__linux__)

// The one thread that creates every child (see process.h): it never ends, so the
// parent-death signal fires only when the whole process goes. Its signals stay
// blocked, so no handler of the application runs in a freshly forked child.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: the thread outlives main
    return *spawner;
  }

  // Runs `job` on the spawning thread and waits for it.
  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == thread_id_) return job();
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++posted_;
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ >= ticket; });
  }

 private:
  Spawner() {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  std::thread::id thread_id_;
};

// PATH lookup done before forking, like posix_spawnp: the first executable regular
// file wins; a match that may not be run gives EACCES, no match ENOENT.
std::expected<std::string, int> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr && *path_env != '\0' ? path_env : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

// In the vforked child: closes every descriptor from `first` on except `keep`, with
// system calls only. close_range where the kernel has it (5.9 and later); else the
// descriptors /proc names, read with getdents64 into the stack; without /proc every
// number below the descriptor limit.
void close_all_from(int first, int keep) {  // first <= keep
  const auto try_close_range = [](int low, unsigned high) {
    return ::syscall(SYS_close_range, static_cast<unsigned>(low), high, 0u) == 0 || errno != ENOSYS;
  };
  const bool below_done = keep == first || try_close_range(first, static_cast<unsigned>(keep - 1));
  if (below_done && try_close_range(keep + 1, ~0u)) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[2048];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        // Closing while reading is safe here: the directory's offsets are the numbers.
        if (number && fd >= first && fd != keep && fd != dir) ::close(fd);
        at += length;
      }
    }
    ::close(dir);
    return;
  }
  rlimit limit{};
  const int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                          limit.rlim_cur < 1u << 20
                      ? static_cast<int>(limit.rlim_cur)
                      : 1 << 20;
  for (int fd = first; fd < end; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// In the vforked child: only system calls until the exec, nothing written to memory
// it shares with the parent, and it never returns. On failure the errno goes to the
// parent through `report` and the child ends.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const Stdio choice[3],
                             const int child_ends[3], int report, pid_t parent, int death_signal,
                             bool own_group) {
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
  // The parent may have died before the line above: then nobody would send the signal.
  if (::getppid() != parent) ::_exit(127);
  // Before the exec, so the group exists by the time the parent runs on (vfork).
  if (own_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (choice[fd] == Stdio::Null) {
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) fail(errno);
      if (null_fd != fd) {
        if (::dup2(null_fd, fd) < 0) fail(errno);
        ::close(null_fd);
      }
    } else if (choice[fd] == Stdio::Pipe) {
      if (child_ends[fd] == fd) {
        if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
      } else if (::dup2(child_ends[fd], fd) < 0) {
        fail(errno);
      }
    }
  }
  // Default dispositions and no blocked signal: an ignored SIGPIPE or a mask of the
  // application must not leak into ffmpeg or the ingest server.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors some library opened without close-on-exec must not reach the child
  // either (a held socket or pipe end keeps the peer from seeing an end).
  close_all_from(3, report);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

// Forks on the spawning thread; 0 or the errno of the failed start.
int launch(const std::string& program, char* const* argv, char* const* envp, const Stdio choice[3],
           const int child_ends[3], const SpawnOptions& options, pid_t& pid) {
  auto resolved = resolve_program(program);
  if (!resolved) return resolved.error();
  int report[2];
  if (!make_pipe(report)) return errno;
  const pid_t parent = ::getpid();
  int failure = 0;
  // vfork: the child borrows the parent's memory until its exec, so starting ffmpeg
  // costs the same whatever the size of the application (a fork copies its page
  // tables: tens of milliseconds for a few hundred MiB). Only the spawning thread
  // waits meanwhile.
  const char* path = resolved->c_str();
  Spawner::instance().run([&] {
    pid = ::vfork();
    if (pid == 0) {
      exec_child(path, argv, envp, choice, child_ends, report[1], parent, options.death_signal,
                 options.own_process_group);
    }
    if (pid < 0) failure = errno;
  });
  ::close(report[1]);
  if (failure == 0) {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
      failure = err;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
  }
  ::close(report[0]);
  return failure;
}

#else

int launch(const std::string& program, char* const* argv, char* const* envp, const Stdio choice[3],
           const int child_ends[3], const SpawnOptions& options, pid_t& pid) {
  // options.death_signal: no parent-death signal here (see process.h)
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and default dispositions: a mask or an
  // ignored SIGPIPE of the spawning thread must not leak into ffmpeg or the server.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
#if defined(__APPLE__)
  // Everything not named in the file actions is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attributes, flags);
  int failure = 0;
  for (int fd = 0; fd < 3 && failure == 0; ++fd) {
    switch (choice[fd]) {
      case Stdio::Inherit:
#if defined(__APPLE__)
        failure = posix_spawn_file_actions_addinherit_np(&actions, fd);
#endif
        break;
      case Stdio::Null:
        failure = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                   fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        failure = posix_spawn_file_actions_adddup2(&actions, child_ends[fd], fd);
        break;
    }
  }
  if (failure == 0) {
    failure = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failure;
}

#endif

}  // namespace

std::expected<Process, std::string> Process::spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   SpawnOptions options) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> env_pointers;
  char* const* envp = environ;
  if (!options.env.empty()) {
    env_storage = changed_environment(options.env);
    for (auto& e : env_storage) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    envp = env_pointers.data();
  }

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio choice[3] = {options.in, options.out, options.err};
  int child_ends[3] = {-1, -1, -1};
  int failure = 0;
  for (int fd = 0; fd < 3 && failure == 0; ++fd) {
    if (choice[fd] != Stdio::Pipe) continue;
    if (!make_pipe(pipes[fd])) {
      failure = errno;
      break;
    }
    child_ends[fd] = fd == 0 ? pipes[fd][0] : pipes[fd][1];
  }
  pid_t pid = -1;
  if (failure == 0) failure = launch(program, argv.data(), envp, choice, child_ends, options, pid);

  Process process;
  for (int fd = 0; fd < 3; ++fd) {
    if (pipes[fd][0] < 0) continue;
    const int parent_end = fd == 0 ? pipes[fd][1] : pipes[fd][0];
    int child_end = child_ends[fd];
    close_fd(child_end);
    if (failure != 0) {
      int p = parent_end;
      close_fd(p);
      continue;
    }
    (fd == 0 ? process.in_fd_ : fd == 1 ? process.out_fd_ : process.err_fd_) = parent_end;
  }
  if (failure != 0) return std::unexpected(os_error(failure));
  process.pid_ = pid;
  process.leads_group_ = options.own_process_group;
  process.record_ = options.record;
  if (process.record_ != nullptr) process.record_->add(pid);
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      leads_group_(other.leads_group_),
      record_(other.record_),
      exited_(other.exited_),
      in_fd_(other.in_fd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_) {
  other.pid_ = -1;
  other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    end_child();
    close_fds();
    pid_ = other.pid_;
    leads_group_ = other.leads_group_;
    record_ = other.record_;
    exited_ = other.exited_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    other.pid_ = -1;
    other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
  }
  return *this;
}

Process::~Process() {
  end_child();
  close_fds();
}

void Process::end_child() noexcept {
  if (pid_ <= 0 || exited_) return;
  (void)kill();
  (void)wait();
}

void Process::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int Process::take_stdin() { return std::exchange(in_fd_, -1); }
int Process::take_stdout() { return std::exchange(out_fd_, -1); }
int Process::take_stderr() { return std::exchange(err_fd_, -1); }

std::expected<std::optional<ExitStatus>, std::string> Process::try_wait() {
  if (exited_) return exited_;
  if (pid_ <= 0) return std::unexpected(std::string("kein Prozess"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  exited_ = decode_status(status);
  reaped();
  return exited_;
}

void Process::reaped() {
  if (record_ != nullptr) record_->remove(pid_);
}

std::expected<void, std::string> Process::kill() {
  if (exited_) return {};  // already reaped: the pid may belong to someone else now
  if (pid_ <= 0) return std::unexpected(std::string("kein Prozess"));
  // Not reaped yet, so neither the pid nor the group's id can have been reused.
  if ((leads_group_ ? ::killpg(pid_, SIGKILL) : ::kill(pid_, SIGKILL)) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<ExitStatus, std::string> Process::wait() {
  if (exited_) return *exited_;
  if (pid_ <= 0) return std::unexpected(std::string("kein Prozess"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno));
  exited_ = decode_status(status);
  reaped();
  return *exited_;
}

std::expected<std::unique_ptr<PipeLineReader>, std::string> PipeLineReader::start(
    int fd, LineFn on_line, QuietFn on_quiet, std::chrono::milliseconds quiet) {
  int wake[2];
  if (!make_pipe(wake)) {
    const int err = errno;
    close_fd(fd);
    return std::unexpected(os_error(err));
  }
  std::unique_ptr<PipeLineReader> reader(new PipeLineReader(fd, wake[0], wake[1]));
  try {
    reader->thread_ = std::thread(&PipeLineReader::run, reader.get(), std::move(on_line),
                                  std::move(on_quiet), quiet);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the destructor closes the three ends
  }
  return reader;
}

PipeLineReader::PipeLineReader(int fd, int wake_read, int wake_write)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

PipeLineReader::~PipeLineReader() {
  stop();
  close_fd(fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

void PipeLineReader::stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(wake_write_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  thread_.join();
}

void PipeLineReader::run(LineFn on_line, QuietFn on_quiet, std::chrono::milliseconds quiet) {
  std::string partial;
  auto deliver = [&](std::string_view line) {
    if (line.empty()) return;
    try {
      on_line(line);
    } catch (...) {
      // A failing consumer must not stop the draining.
    }
  };
  auto quiet_now = [&](bool at_end) {
    if (!on_quiet) return;
    try {
      on_quiet(at_end);
    } catch (...) {
    }
  };
  auto consume = [&](const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        deliver(partial);
        partial.clear();
      } else {
        partial.push_back(c);
        if (partial.size() >= kMaxLine) {
          deliver(partial);
          partial.clear();
        }
      }
    }
  };

  char buffer[4096];
  bool draining = false;  // woken by stop(): read only what is there, then end
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int timeout = on_quiet ? static_cast<int>(quiet.count()) : -1;
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        quiet_now(false);
        continue;
      }
      if (fds[1].revents != 0) {
        draining = true;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        continue;
      }
    }
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      consume(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file, nothing more buffered (EAGAIN while draining), or an error
  }
  deliver(partial);
  quiet_now(true);
}

}  // namespace quorvel
