#include "platform/listener_process.h"

#include <libproc.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/proc_sockets_mac.h"

namespace quorvel {
namespace {

// Every pid on the machine, read again with room for those started meanwhile.
std::vector<pid_t> all_pids() {
  const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return {};
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  const int filled = ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (filled <= 0) return {};
  pids.resize(static_cast<std::size_t>(filled) / sizeof(pid_t));
  return pids;
}

bool listens_on(pid_t pid, int port) {
  const auto sockets = tcp_socket_infos(pid);  // an error: another user's process, or gone
  if (!sockets) return false;
  return std::ranges::any_of(*sockets, [port](const socket_info& s) {
    const tcp_sockinfo& tcp = s.soi_proto.pri_tcp;
    return tcp.tcpsi_state == TSI_S_LISTEN && ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport)) == port;
  });
}

}  // namespace

std::optional<ListenerProcess> listener_on_port(int port) {
  std::optional<ListenerProcess> found;
  for (const pid_t pid : all_pids()) {
    if (pid <= 0 || !listens_on(pid, port)) continue;
    ListenerProcess listener;
    listener.pid = pid;
    char name[64] = {};  // proc_name's are at most 2 × MAXCOMLEN (32) bytes
    if (::proc_name(pid, name, sizeof name) > 0) listener.name = name;
    proc_bsdinfo info{};
    listener.child_of_us = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info)) ==
                               static_cast<int>(sizeof info) &&
                           static_cast<pid_t>(info.pbi_ppid) == ::getpid();
    found = listener;
    // Of the processes that share the socket, the one we started is the answer.
    if (listener.child_of_us) break;
  }
  return found;
}

}  // namespace quorvel
