#include "private_network.h"

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace quorvel::test {

std::expected<void, std::string> enter_private_network() {
#if !defined(__linux__)
  return std::unexpected(std::string("no private network namespace on this system (Linux only)"));
#else
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::unexpected("no private network namespace (unshare: " + std::string(std::strerror(errno)) +
                           "); this test needs root to own port 1935");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected("loopback in the private network not up: " + std::string(std::strerror(err)));
  return {};
#endif
}

PrivateNetwork::PrivateNetwork() {
  if (auto entered = enter_private_network(); !entered) error_ = entered.error();
}

}  // namespace quorvel::test
