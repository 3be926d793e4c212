/*
 * Gives the calling thread a network namespace with a working loopback device.
 * enter_private_network() tries this directly and, when permission is missing, first enters a user
 * namespace and tries again. It then switches "lo" on through ioctl calls, as a new namespace
 * starts with it down. Failures come back as text, which PrivateNetwork keeps for fixtures to
 * read.
 */
#include "private_network.h"

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#endif

namespace quorvel::test {

#if defined(__linux__)
namespace {

std::string error_text(int err) { return std::strerror(err); }

// Flushed before the check: the stream buffers the text, and a refusal by the kernel shows only
// once it is really written.
bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A user namespace of the process's own, in which it may own a network namespace
// without being root (what `unshare -rn` does). The user and group stay the same, so
// files, the D-Bus session and the children see the user they always see.
std::expected<void, std::string> enter_own_user_namespace() {
  // Both ids are read before unshare; in a new namespace without a map they would read as the
  // overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    return std::unexpected(err == EINVAL ? "unshare -U: the test process already runs other threads"
                                         : "unshare -U: " + error_text(err));
  }
  // The order matters: without privileges the kernel accepts gid_map only after setgroups is
  // denied. A map line holds the id inside, the id outside and a count, so user 1000 writes "1000
  // 1000 1" and stays 1000.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return std::unexpected(std::string("a user namespace whose user map could not be written"));
  }
  return {};
}

}  // namespace
#endif

std::expected<void, std::string> enter_private_network() {
#if !defined(__linux__)
  return std::unexpected(std::string("no private network namespace on this system (Linux only)"));
#else
  if (::unshare(CLONE_NEWNET) != 0) {
    const int err = errno;
    std::string why = "unshare -n: " + error_text(err);
    // Not root: the same inside a user namespace of the test's own.
    if (err == EPERM) {
      // The new user namespace brings the capability that the second unshare needs. Errors other
      // than EPERM skip this, as a user namespace would not cure them.
      if (auto own = enter_own_user_namespace(); !own) {
        why += "; " + own.error();
      } else if (::unshare(CLONE_NEWNET) != 0) {
        const int in_own = errno;
        why += "; in a user namespace: " + error_text(in_own);
      } else {
        // An empty `why` means the second attempt worked, and the error return below is skipped.
        why.clear();
      }
    }
    if (!why.empty()) {
      return std::unexpected(
          "no private network namespace (" + why +
          "); this test needs one to own port 1935: run the tests as root (sudo scripts/test), or let "
          "users create user namespaces (Debian: sysctl kernel.unprivileged_userns_clone=1; Ubuntu: "
          "sysctl kernel.apparmor_restrict_unprivileged_userns=0)");
    }
  }
  // The socket only serves as a handle for the ioctl calls. It must be opened after unshare,
  // because a socket belongs to the namespace it was created in.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Flags are read first and written back with two added, so the others the device has are kept.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // Saved before close, which may overwrite errno; it is used only when `ok` is false.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected("loopback in the private network not up: " + error_text(err));
  return {};
#endif
}

// Does not throw: a fixture has to check error() before it relies on the private network.
PrivateNetwork::PrivateNetwork() {
  if (auto entered = enter_private_network(); !entered) error_ = entered.error();
}

}  // namespace quorvel::test
