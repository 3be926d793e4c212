#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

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

// A pipe whose both ends are close-on-exec; posix_spawn's dup2 clears the flag on
// the copy that becomes the child's standard stream.
bool make_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and default dispositions: a mask or an
  // ignored SIGPIPE of the spawning thread must not leak into ffmpeg or mediamtx.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Everything not named in the file actions is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attributes, flags);
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio choice[3] = {options.in, options.out, options.err};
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
      case Stdio::Pipe: {
        if (!make_pipe(pipes[fd])) {
          failure = errno;
          break;
        }
        const int child_end = fd == 0 ? pipes[fd][0] : pipes[fd][1];
        failure = posix_spawn_file_actions_adddup2(&actions, child_end, fd);
        break;
      }
    }
  }

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors that some library opened without close-on-exec must not reach the
  // child either (a held socket or pipe end keeps the peer from seeing an end).
  if (failure == 0) failure = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = -1;
  if (failure == 0) {
    failure = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  Process process;
  for (int fd = 0; fd < 3; ++fd) {
    if (pipes[fd][0] < 0) continue;
    const int parent_end = fd == 0 ? pipes[fd][1] : pipes[fd][0];
    int child_end = fd == 0 ? pipes[fd][0] : pipes[fd][1];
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
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      exited_(other.exited_),
      in_fd_(other.in_fd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_) {
  other.pid_ = -1;
  other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close_fds();
    pid_ = other.pid_;
    exited_ = other.exited_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    other.pid_ = -1;
    other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
  }
  return *this;
}

Process::~Process() { close_fds(); }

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
  return exited_;
}

std::expected<void, std::string> Process::kill() {
  if (exited_) return {};  // already reaped: the pid may belong to someone else now
  if (pid_ <= 0) return std::unexpected(std::string("kein Prozess"));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error(errno));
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
