#include "shell/gtk/quit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include "platform/paths.h"

namespace quorvel {
namespace {

int lock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

QuitLock::QuitLock() {
  const std::string dir = g_get_user_runtime_dir();
  g_mkdir_with_parents(dir.c_str(), 0700);
  path_ = dir + "/" + kAppIdentifier + ".quit.lock";
}

QuitLock::QuitLock(std::string path) : path_(std::move(path)) {}

QuitLock::~QuitLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool QuitLock::open_file() {
  if (fd_ >= 0) return true;
  // Never through a symlink; close-on-exec, so no child (nginx, ffmpeg) keeps the lock
  // after this process has ended.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

void QuitLock::begin_launch() {
  if (open_file()) lock_retrying(fd_, LOCK_SH);
}

void QuitLock::end_launch() {
  if (fd_ >= 0) lock_retrying(fd_, LOCK_UN);
}

bool QuitLock::try_hold() {
  if (!open_file()) return true;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK;
}

void QuitLock::hold() {
  if (!open_file()) return;
  // A launch holds the shared lock only until it has registered; this waits at most
  // for that.
  lock_retrying(fd_, LOCK_EX);
}

}  // namespace quorvel
