// The TCP byte counters of processes on macOS. Two sources, joined by the connection's
// addresses and ports:
//  - libproc (public): a process's TCP sockets and their local and remote ends
//    (proc_sockets_mac.h); proc_listpids(PROC_PGRP_ONLY) lists a process group, and
//    proc_pidinfo(PROC_PIDTBSDINFO) gives a process's start time, which tells a pid's
//    process from a later one with the same number;
//  - the kernel's list of TCP control blocks, sysctl "net.inet.tcp.pcblist_n", the one
//    netstat reads (taken apart in tcp_pcblist.cpp): it holds each connection's state and
//    sequence numbers. What the peer has acknowledged is snd_una − iss − 1 (the SYN
//    takes one sequence number), what has arrived from it rcv_nxt − irs − 1; both
//    modulo 2^32.
// macOS has no per-connection byte counter a process can read for another process's
// socket (tcp_connection_info is a socket option of the socket's owner), hence the list;
// nor can a process change another's socket, so a killed forwarder's connection closes
// with a FIN and the kernel still sends what was queued (no reset as on Linux).
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/proc_sockets_mac.h"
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

// The whole list, read again if it grew between asking for its size and reading it.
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

std::string local_text(const pcblist::Ends& e) {
  return endpoint_text(std::get<0>(e), std::get<3>(e), ntohs(std::get<1>(e)));
}
std::string peer_text(const pcblist::Ends& e) {
  return endpoint_text(std::get<0>(e), std::get<4>(e), ntohs(std::get<2>(e)));
}

// The process's TCP sockets that have a remote end (connecting, connected or diverted).
std::expected<std::vector<pcblist::Ends>, std::string> tcp_sockets(pid_t pid) {
  auto sockets = tcp_socket_infos(pid);
  if (!sockets) return std::unexpected(sockets.error());
  std::vector<pcblist::Ends> out;
  for (const socket_info& s : *sockets) {
    const in_sockinfo& in = s.soi_proto.pri_tcp.tcpsi_ini;
    // A listening socket, or one not yet connecting: no connection.
    if (in.insi_fport == 0 || (in.insi_vflag & (INI_IPV4 | INI_IPV6)) == 0) continue;
    out.emplace_back((in.insi_vflag & INI_IPV4) != 0, static_cast<std::uint16_t>(in.insi_lport),
                     static_cast<std::uint16_t>(in.insi_fport), bytes_of(in.insi_laddr), bytes_of(in.insi_faddr));
  }
  return out;
}

// What the control block says about one socket of the process. Not in the list, or kept
// CLOSED while it has a remote end (diverted by a network extension): it is there but
// its traffic cannot be measured, which the meter must hear rather than see nothing.
std::optional<TcpConnectionCounters> counters_of(const pcblist::Ends& ends,
                                                 const std::map<pcblist::Ends, pcblist::Connection>& list) {
  TcpConnectionCounters c{.peer = peer_text(ends), .bytes_received = 0, .bytes_acked = 0, .local = local_text(ends),
                          .state = TcpState::Unmeasured};
  const auto found = list.find(ends);
  if (found == list.end()) return c;
  switch (found->second.state) {
    case pcblist::kListen: return std::nullopt;
    case pcblist::kClosed: return c;
    case pcblist::kSynSent:
    case pcblist::kSynReceived: c.state = TcpState::Connecting; return c;
    default:
      // Established, or closing with its counts still its own.
      c.state = TcpState::Established;
      c.bytes_acked = found->second.counts.acked;
      c.bytes_received = found->second.counts.received;
      c.peer_window = found->second.peer_window;
      return c;
  }
}

std::expected<std::vector<TcpConnectionCounters>, std::string> counters_for(
    const std::vector<pcblist::Ends>& sockets) {
  std::vector<TcpConnectionCounters> out;
  // Nothing to look up: the system's list is not read at all.
  if (sockets.empty()) return out;
  const auto list = read_pcb_list();
  if (!list) return std::unexpected(list.error());
  const auto connections = pcblist::tcp_connections(*list);
  for (const auto& socket : sockets) {
    if (auto c = counters_of(socket, connections)) out.push_back(std::move(*c));
  }
  return out;
}

struct Start {
  std::uint64_t sec = 0;
  std::uint64_t usec = 0;
  pid_t group = 0;
  bool operator==(const Start& o) const { return sec == o.sec && usec == o.usec; }
};

std::optional<Start> start_of(pid_t pid) {
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) <
      static_cast<int>(PROC_PIDTBSDINFO_SIZE)) {
    return std::nullopt;
  }
  return Start{info.pbi_start_tvsec, info.pbi_start_tvusec, static_cast<pid_t>(info.pbi_pgid)};
}

}  // namespace

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid) {
  auto sockets = tcp_sockets(pid);
  if (!sockets) return std::unexpected(sockets.error());
  return counters_for(*sockets);
}

struct ProcessGroupTcp::Identity {
  Start start;
};

std::expected<ProcessGroupTcp, std::string> ProcessGroupTcp::of_leader(pid_t leader) {
  const auto start = start_of(leader);
  if (!start) return std::unexpected(fmt::format("Prozess {} nicht lesbar: {}", leader, os_error(errno)));
  return ProcessGroupTcp(leader, std::make_shared<const Identity>(Identity{*start}));
}

std::expected<std::vector<TcpConnectionCounters>, std::string> ProcessGroupTcp::read() const {
  const Start& leader_start = identity_->start;
  // The leader first: while it is the process the identity names, its group's id is ours.
  if (start_of(leader_) != std::optional<Start>(leader_start)) {
    return std::unexpected(fmt::format("Prozess {} beendet", leader_));
  }
  std::vector<pid_t> members{leader_};
  if (leader_start.group == leader_) {
    const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<std::uint32_t>(leader_), nullptr, 0);
    if (bytes > 0) {
      std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
      const int filled = ::proc_listpids(PROC_PGRP_ONLY, static_cast<std::uint32_t>(leader_), pids.data(),
                                         static_cast<int>(pids.size() * sizeof(pid_t)));
      if (filled > 0) pids.resize(static_cast<std::size_t>(filled) / sizeof(pid_t));
      for (const pid_t p : pids) {
        if (p > 0 && p != leader_) members.push_back(p);
      }
    }
  }
  std::vector<pcblist::Ends> sockets;
  std::set<pcblist::Ends> seen;
  for (const pid_t pid : members) {
    const auto before = start_of(pid);
    if (!before || before->group != leader_start.group) continue;
    auto listed = tcp_sockets(pid);
    // Still the same process after its list was read (the same start time and group).
    const auto after = start_of(pid);
    if (!listed || !after || !(*after == *before) || after->group != before->group) {
      if (pid == leader_) return std::unexpected(listed ? fmt::format("Prozess {} beendet", pid) : listed.error());
      continue;
    }
    for (const auto& s : *listed) {
      if (seen.insert(s).second) sockets.push_back(s);
    }
  }
  return counters_for(sockets);
}

bool ProcessGroupTcp::reset_on_close() const { return false; }

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_connections_on_port(std::uint16_t port) {
  std::vector<TcpConnectionCounters> out;
  if (port == 0) return out;
  const auto list = read_pcb_list();
  if (!list) return std::unexpected(list.error());
  for (const auto& [ends, c] : pcblist::tcp_connections(*list)) {
    if (ntohs(std::get<1>(ends)) != port || c.state != pcblist::kEstablished) continue;
    out.push_back({.peer = peer_text(ends), .bytes_received = c.counts.received, .bytes_acked = c.counts.acked,
                   .local = local_text(ends), .state = TcpState::Established});
  }
  return out;
}

}  // namespace quorvel
