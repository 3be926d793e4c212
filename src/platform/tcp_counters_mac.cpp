// The TCP byte counters of another process on macOS. Two sources, joined by the
// connection's addresses and ports:
//  - libproc (public): proc_pidinfo(PROC_PIDLISTFDS) lists the process's descriptors,
//    proc_pidfdinfo(PROC_PIDFDSOCKETINFO) tells which are established TCP sockets and
//    their local and remote ends;
//  - the kernel's list of TCP control blocks, sysctl "net.inet.tcp.pcblist_n", the one
//    netstat reads (taken apart in tcp_pcblist.cpp): it holds each connection's sequence
//    numbers. What the peer has acknowledged is snd_una − iss − 1 (the SYN takes one
//    sequence number), what has arrived from it rcv_nxt − irs − 1; both modulo 2^32.
// macOS has no per-connection byte counter a process can read for another process's
// socket (tcp_connection_info is a socket option of the socket's owner), hence the list.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/tcp_counters.h"
#include "platform/tcp_pcblist.h"

namespace quorvel {
namespace {

constexpr const char* kPcbList = "net.inet.tcp.pcblist_n";

template <class Union>
pcblist::Address bytes_of(const Union& address) {
  static_assert(sizeof(Union) == 16);
  pcblist::Address out{};
  std::memcpy(out.data(), &address, 16);
  return out;
}

// The whole list, read twice if it grew between asking for its size and reading it.
std::expected<std::vector<char>, std::string> read_pcb_list() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::size_t size = 0;
    if (::sysctlbyname(kPcbList, nullptr, &size, nullptr, 0) != 0) {
      return std::unexpected(fmt::format("TCP-Verbindungsliste nicht lesbar: {}", os_error(errno)));
    }
    // The kernel's estimate already leaves room for an eighth more connections.
    std::vector<char> buffer(size + size / 4);
    size = buffer.size();
    if (::sysctlbyname(kPcbList, buffer.data(), &size, nullptr, 0) == 0) {
      buffer.resize(size);
      return buffer;
    }
    if (errno != ENOMEM) break;
  }
  return std::unexpected(fmt::format("TCP-Verbindungsliste nicht lesbar: {}", os_error(errno)));
}

// "127.0.0.1:1935", "[::1]:1935".
std::string peer_text(const in_sockinfo& in) {
  const auto port = ntohs(static_cast<std::uint16_t>(in.insi_fport));
  char text[INET6_ADDRSTRLEN] = {};
  if ((in.insi_vflag & INI_IPV4) != 0) {
    ::inet_ntop(AF_INET, &in.insi_faddr.ina_46.i46a_addr4, text, sizeof text);
    return fmt::format("{}:{}", text, port);
  }
  ::inet_ntop(AF_INET6, &in.insi_faddr.ina_6, text, sizeof text);
  return fmt::format("[{}]:{}", text, port);
}

struct Socket {
  pcblist::Ends ends;
  std::string peer;
};

// The process's established TCP sockets.
std::expected<std::vector<Socket>, std::string> tcp_sockets(pid_t pid) {
  const auto failed = [pid](int err) {
    return std::unexpected(fmt::format("Sockets von Prozess {} nicht lesbar: {}", pid, os_error(err)));
  };
  const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return failed(errno);
  // Room for descriptors opened after the size was asked for.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / PROC_PIDLISTFD_SIZE + 16);
  const int filled = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                    static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
  if (filled <= 0) return failed(errno);
  fds.resize(static_cast<std::size_t>(filled) / PROC_PIDLISTFD_SIZE);

  std::vector<Socket> out;
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    // A descriptor closed since the listing answers with nothing: it is no connection now.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, PROC_PIDFDSOCKETINFO_SIZE) <
        static_cast<int>(PROC_PIDFDSOCKETINFO_SIZE)) {
      continue;
    }
    const socket_info& s = info.psi;
    if (s.soi_kind != SOCKINFO_TCP || (s.soi_family != AF_INET && s.soi_family != AF_INET6)) continue;
    const tcp_sockinfo& tcp = s.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_ESTABLISHED) continue;
    const in_sockinfo& in = tcp.tcpsi_ini;
    if ((in.insi_vflag & (INI_IPV4 | INI_IPV6)) == 0) continue;
    const pcblist::Ends ends{(in.insi_vflag & INI_IPV4) != 0, static_cast<std::uint16_t>(in.insi_lport),
                             static_cast<std::uint16_t>(in.insi_fport), bytes_of(in.insi_laddr),
                             bytes_of(in.insi_faddr)};
    out.push_back(Socket{ends, peer_text(in)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid) {
  auto sockets = tcp_sockets(pid);
  if (!sockets) return std::unexpected(sockets.error());
  std::vector<TcpConnectionCounters> out;
  // Nothing to look up: the system's list is not read at all.
  if (sockets->empty()) return out;
  const auto list = read_pcb_list();
  if (!list) return std::unexpected(list.error());
  const auto connections = pcblist::established_connections(*list);
  for (auto& socket : *sockets) {
    const auto found = connections.find(socket.ends);
    // Closed between the two readings.
    if (found == connections.end()) continue;
    out.push_back(TcpConnectionCounters{std::move(socket.peer), found->second.received, found->second.acked});
  }
  return out;
}

}  // namespace quorvel
