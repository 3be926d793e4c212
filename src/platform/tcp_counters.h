#pragma once
// The operating system's byte counters of another process's TCP connections: what has
// arrived from each peer and what each peer has acknowledged. The relay meter reads them
// for the forwarder, whose fixed command line reports no progress of its own.
//   Linux: the socket diagnostics interface (NETLINK_SOCK_DIAG, tcp_info), the sockets
//          found through /proc/<pid>/fd.
//   macOS: proc_pidfdinfo for the sockets, the kernel's list of TCP control blocks
//          (net.inet.tcp.pcblist_n) for their sequence numbers.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvel {

struct TcpConnectionCounters {
  // The remote end, numeric: "127.0.0.1:1935", "[::1]:1935".
  std::string peer;
  // Bytes received from the peer, in order. May wrap at 2^32 (macOS counts in sequence
  // numbers): compare two readings only by their difference modulo 2^32.
  std::uint64_t bytes_received = 0;
  // Bytes sent to the peer that it has acknowledged; wraps as bytes_received does. On
  // Linux a connection the process opened counts its SYN as one more.
  std::uint64_t bytes_acked = 0;
};

// Every established TCP connection (IPv4 and IPv6) that process `pid` holds open. An
// empty list when it holds none; an error when the process or the counters cannot be
// read (German, for the log).
std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid);

}  // namespace quorvel
