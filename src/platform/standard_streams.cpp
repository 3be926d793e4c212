#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace quorvel {

std::expected<void, std::string> open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower one is open by now, so the lowest free number is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    const int err = opened < 0 ? errno : EBADF;
    if (opened >= 0) ::close(opened);
    return std::unexpected(fmt::format("Standardkanal {} nicht geöffnet: {}", fd, os_error(err)));
  }
  return {};
}

}  // namespace quorvel
