#pragma once
// The operating system's byte counters of TCP connections: what has arrived from each
// peer and what each peer has acknowledged. The relay meter reads them for the
// forwarder (every process of its process group), whose fixed command line reports no
// progress of its own, and for the local RTMP server's side of its connections.
//   Linux: the socket diagnostics interface (NETLINK_SOCK_DIAG, tcp_info), the sockets
//          found through /proc/<pid>/fd, each process held by a pidfd.
//   macOS: proc_pidfdinfo for the sockets, the kernel's list of TCP control blocks
//          (net.inet.tcp.pcblist_n) for their sequence numbers and windows; a process is checked
//          by its start time.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class TcpState {
  Connecting,   // SYN sent, nothing established yet
  Established,  // the counters below are the connection's
  // A TCP socket whose counters the system does not give: on macOS a socket diverted by
  // a network extension (flow divert keeps its control block CLOSED while data flows).
  // Its counters are zero and mean nothing.
  Unmeasured,
};

struct TcpConnectionCounters {
  // The remote end, numeric: "127.0.0.1:1935", "[::1]:1935" (endpoint_text).
  std::string peer;
  // Bytes received from the peer, in order. May wrap at 2^32 (macOS counts in sequence
  // numbers): compare two readings only by their difference modulo 2^32.
  std::uint64_t bytes_received = 0;
  // Bytes sent to the peer that it has acknowledged; wraps as bytes_received does. On
  // Linux a connection the process opened counts its SYN as one more.
  std::uint64_t bytes_acked = 0;
  // The local end, written as the peer is.
  std::string local;
  TcpState state = TcpState::Established;
  // The receive window the peer advertised last, bytes: what its side still has room for.
  // It shrinks by what arrives while the peer's application reads nothing. nullopt where
  // the system does not give it (a Linux kernel whose tcp_info lacks tcpi_snd_wnd).
  std::optional<std::uint32_t> peer_window = std::nullopt;
};

// "127.0.0.1:1935" for an IPv4 address (`ipv4`: its 4 bytes are the last of the 16, as
// both kernels' address unions keep them), "[2001:db8::5]:443" for IPv6; an IPv4-mapped
// IPv6 address is written as the IPv4 address it is. `port` in host byte order.
std::string endpoint_text(bool ipv4, std::span<const unsigned char, 16> address, std::uint16_t port);

// The same for a socket address (IPv4 or IPv6; "" for another family).
std::string endpoint_text(const sockaddr& address);

// The numeric address of "127.0.0.1:1935" / "[::1]:1935" (endpoint_text's form), and
// its port.
struct PeerParts {
  std::string address;
  int port = 0;
};
std::optional<PeerParts> split_peer(std::string_view peer);

// Every TCP connection (IPv4 and IPv6, connecting or established) that process `pid`
// holds open, without any check that `pid` is still the process the caller means.
// An empty list when it holds none; an error when the process or the counters cannot
// be read (German, for the log).
std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid);

// A process group as the meter reads it: the identity of its leader, taken while the
// leader cannot have been reaped (Linux: a pidfd; macOS: its start time), so that a
// reaped leader whose pid was reused is never read, and every process whose group is the
// leader's, each checked the same way while it is read.
class ProcessGroupTcp {
 public:
  // `leader`: a child of the caller, not yet reaped, that leads a process group of its
  // own (or, if it does not, is read alone).
  static std::expected<ProcessGroupTcp, std::string> of_leader(pid_t leader);

  pid_t leader() const { return leader_; }
  // Every TCP connection that any process of the group holds (a connection shared by
  // two of them once). An error when the leader has been reaped or nothing can be read.
  std::expected<std::vector<TcpConnectionCounters>, std::string> read() const;
  // Makes every TCP socket of the group reset when it is closed instead of delivering
  // what is still queued (SO_LINGER 0), so that a killed forwarder's connection sends
  // no old media later. true when it was possible (Linux, our own children); macOS
  // cannot change another process's socket: false.
  bool reset_on_close() const;

 private:
  struct Identity;
  ProcessGroupTcp(pid_t leader, std::shared_ptr<const Identity> identity)
      : leader_(leader), identity_(std::move(identity)) {}
  pid_t leader_;
  std::shared_ptr<const Identity> identity_;
};

// The established connections of this machine whose local port is `port`, whichever
// process holds them: the server side of a local server's connections (the local RTMP
// server is ours or another program's; the table is the system's, no process is read).
std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_connections_on_port(std::uint16_t port);

}  // namespace quorvel
