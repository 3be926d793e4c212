#pragma once
// macOS only: a process's TCP sockets as libproc describes them —
// proc_pidinfo(PROC_PIDLISTFDS) lists its descriptors, proc_pidfdinfo(PROC_PIDFDSOCKETINFO)
// tells each socket's kind, family, ends and TCP state. The relay meter takes the ones
// with a remote end; the listener lookup the one that listens on a port.
#include <sys/proc_info.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quorvel {

// Every IPv4 or IPv6 TCP socket of `pid`, in whatever state. The error (German, for the
// log) when its descriptors cannot be listed: it has ended, or it is another user's.
std::expected<std::vector<socket_info>, std::string> tcp_socket_infos(pid_t pid);

}  // namespace quorvel
