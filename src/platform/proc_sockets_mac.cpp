/*
 * Asks libproc for a process's descriptor table, then queries its socket descriptors one by one
 * and keeps the TCP ones over IPv4 or IPv6. Failing to get the table ends the call with an error,
 * while a single descriptor that gives no full answer is merely left out.
 */
#include "platform/proc_sockets_mac.h"

#include <libproc.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace quorvel {

std::expected<std::vector<socket_info>, std::string> tcp_socket_infos(pid_t pid) {
  const auto failed = [pid](int err) {
    return std::unexpected(fmt::format("Sockets von Prozess {} nicht lesbar: {}", pid, os_error(err)));
  };
  // Without a buffer the call returns the bytes needed: 80 bytes at 8 per entry make 10 + 16 = 26
  // slots.
  const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return failed(errno);
  // Room for descriptors opened after the size was asked for.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / PROC_PIDLISTFD_SIZE + 16);
  const int filled = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                    static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
  if (filled <= 0) return failed(errno);
  // The second call returns the bytes it filled, so the unused spare slots are cut off here.
  fds.resize(static_cast<std::size_t>(filled) / PROC_PIDLISTFD_SIZE);

  std::vector<socket_info> out;
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    // A descriptor closed since the listing answers with nothing: it is no socket now.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, PROC_PIDFDSOCKETINFO_SIZE) <
        static_cast<int>(PROC_PIDFDSOCKETINFO_SIZE)) {
      continue;
    }
    const socket_info& s = info.psi;
    if (s.soi_kind != SOCKINFO_TCP || (s.soi_family != AF_INET && s.soi_family != AF_INET6)) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace quorvel
