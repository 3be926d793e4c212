#pragma once
// Linux only: the ways of reading, chosen (tests of each), and the parser of the kernel's
// socket diagnostics answer, apart from the socket it comes from (fuzzed).
#include <cstdint>
#include <span>
#include <unordered_set>

#include "platform/tcp_counters.h"

namespace quorvel {

enum class TcpCounterSource {
  Any,        // the process's sockets borrowed when allowed, else the table dump
  Borrowed,   // only borrowed sockets (pidfd_getfd); an error where that is refused
  TableDump,  // always the socket diagnostics dump (NETLINK_SOCK_DIAG)
};

// read_tcp_counters with the way chosen; `used`, when given, says which way gave the list.
std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid, TcpCounterSource source,
                                                                                 TcpCounterSource* used = nullptr);

// Which sockets of a dump answer are kept: those whose inode is in `inodes` (when given),
// and those whose local port is `local_port` (when not 0).
struct SockDiagMatch {
  const std::unordered_set<std::uint32_t>* inodes = nullptr;
  std::uint16_t local_port = 0;
};

enum class SockDiagStep { More, Done };

// One datagram of the kernel's answer to a SOCK_DIAG_BY_FAMILY dump of TCP sockets with
// tcp_info asked for: the matching sockets are appended to `out`. Done at the answer's
// end, More when more datagrams follow; an error for the kernel's error message. Any
// bytes are safe: lengths that do not fit end the datagram's walk.
std::expected<SockDiagStep, std::string> parse_sock_diag(std::span<const unsigned char> datagram,
                                                         const SockDiagMatch& match,
                                                         std::vector<TcpConnectionCounters>& out);

}  // namespace quorvel
