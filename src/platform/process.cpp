#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace quorvel {
namespace {

std::string os_error(int err) { return std::strerror(err); }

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
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio choice[3] = {options.in, options.out, options.err};
  int failure = 0;
  for (int fd = 0; fd < 3 && failure == 0; ++fd) {
    switch (choice[fd]) {
      case Stdio::Inherit:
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

  pid_t pid = -1;
  if (failure == 0) {
    failure = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);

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

}  // namespace quorvel
