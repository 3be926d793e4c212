// The TCP byte counters of another process on macOS. Two sources, joined by the
// connection's addresses and ports:
//  - libproc (public): proc_pidinfo(PROC_PIDLISTFDS) lists the process's descriptors,
//    proc_pidfdinfo(PROC_PIDFDSOCKETINFO) tells which are established TCP sockets and
//    their local and remote ends;
//  - the kernel's list of TCP control blocks, sysctl "net.inet.tcp.pcblist_n", the one
//    netstat reads: it holds each connection's sequence numbers. What the peer has
//    acknowledged is snd_una − iss − 1 (the SYN takes one sequence number), what has
//    arrived from it rcv_nxt − irs − 1; both count modulo 2^32.
// macOS has no per-connection byte counter a process can read for another process's
// socket (tcp_connection_info is a socket option of the socket's owner), hence the list.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/tcp_counters.h"

namespace quorvel {
namespace {

// The records of net.inet.tcp.pcblist_n. The SDK has no declaration of them (xnu keeps
// them in the PRIVATE parts of its headers, which only Apple's own tools such as netstat
// are built with), so the fields read here are declared as xnu lays them out. Every
// record starts with its length and its kind and is padded to 8 bytes; the list is
// walked by those lengths, so records that have grown in a newer kernel are skipped
// whole and only the leading fields declared here must keep their places, as they have
// since the list was introduced (Mac OS X 10.6).
//
// xnu declares them under #pragma pack(4).
#pragma pack(push, 4)

// bsd/netinet/in_pcb.h: struct xinpgen, the list's head and tail.
struct XInpGen {
  std::uint32_t xig_len;
  std::uint32_t xig_count;
  std::uint64_t xig_gen;  // inp_gen_t
  std::uint64_t xig_sogen;
};

// netstat.tproj/inet.c: struct xgen_n, what every record starts with.
struct XGen {
  std::uint32_t xgn_len;
  std::uint32_t xgn_kind;
};

// bsd/netinet/in_pcb.h: struct in_addr_4in6.
struct InAddr4In6 {
  std::uint32_t ia46_pad32[3];
  in_addr ia46_addr4;
};

// bsd/netinet/in_pcb.h: struct xinpcb_n up to the local address.
struct XInpcbN {
  std::uint32_t xi_len;
  std::uint32_t xi_kind;  // kInpcb
  std::uint64_t xi_inpp;
  std::uint16_t inp_fport;  // network byte order
  std::uint16_t inp_lport;
  std::uint64_t inp_ppcb;
  std::uint64_t inp_gencnt;
  int inp_flags;
  std::uint32_t inp_flow;
  std::uint8_t inp_vflag;  // kInpIpv4 / kInpIpv6
  std::uint8_t inp_ip_ttl;
  std::uint8_t inp_ip_p;
  union {
    InAddr4In6 inp46_foreign;
    in6_addr inp6_foreign;
  } inp_dependfaddr;
  union {
    InAddr4In6 inp46_local;
    in6_addr inp6_local;
  } inp_dependladdr;
};

// bsd/netinet/tcp_var.h: struct xtcpcb_n up to rcv_nxt (TCPT_NTIMERS_EXT is 4).
struct XTcpcbN {
  std::uint32_t xt_len;
  std::uint32_t xt_kind;  // kTcpcb
  std::uint64_t t_segq;
  int t_dupacks;
  int t_timer[4];
  int t_state;
  unsigned t_flags;
  int t_force;
  std::uint32_t snd_una;
  std::uint32_t snd_max;
  std::uint32_t snd_nxt;
  std::uint32_t snd_up;
  std::uint32_t snd_wl1;
  std::uint32_t snd_wl2;
  std::uint32_t iss;
  std::uint32_t irs;
  std::uint32_t rcv_nxt;
};

#pragma pack(pop)

// Where xnu's pack(4) puts them (xinpcb_n's local address ends at 80, xtcpcb_n's
// rcv_nxt at 84): a slip in the declarations above would read the wrong numbers.
static_assert(sizeof(XInpGen) == 24);
static_assert(offsetof(XInpcbN, inp_ppcb) == 20 && offsetof(XInpcbN, inp_dependfaddr) == 48);
static_assert(sizeof(XInpcbN) == 80);
static_assert(offsetof(XTcpcbN, snd_una) == 48 && offsetof(XTcpcbN, iss) == 72);
static_assert(sizeof(XTcpcbN) == 84);

// bsd/sys/socketvar.h: the kinds of the records (XSO_*).
constexpr std::uint32_t kSocket = 0x001;
constexpr std::uint32_t kRcvBuf = 0x002;
constexpr std::uint32_t kSndBuf = 0x004;
constexpr std::uint32_t kStats = 0x008;
constexpr std::uint32_t kInpcb = 0x010;
constexpr std::uint32_t kTcpcb = 0x020;
// One connection is one record of each kind, in this order in today's kernels.
constexpr std::uint32_t kAllKinds = kSocket | kRcvBuf | kSndBuf | kStats | kInpcb | kTcpcb;
// bsd/netinet/in_pcb.h: inp_vflag.
constexpr std::uint8_t kInpIpv4 = 0x1;
constexpr std::uint8_t kInpIpv6 = 0x2;
// bsd/netinet/tcp_fsm.h: TCPS_ESTABLISHED.
constexpr int kEstablished = 4;

constexpr const char* kPcbList = "net.inet.tcp.pcblist_n";

std::size_t round_up8(std::size_t n) { return n == 0 ? 8 : (n + 7) & ~std::size_t{7}; }

// The ends of one connection as both sources give them: ports in network byte order,
// addresses as the 16 bytes of the kernel's address union (an IPv4 address in its last
// four), and whether it is IPv4.
using Ends = std::tuple<bool, std::uint16_t, std::uint16_t, std::array<unsigned char, 16>,
                        std::array<unsigned char, 16>>;

template <class Union>
std::array<unsigned char, 16> bytes_of(const Union& address) {
  static_assert(sizeof(Union) == 16);
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), &address, 16);
  return out;
}

struct Sequence {
  std::uint32_t acked;
  std::uint32_t received;
};

// A record of the list, copied out: the buffer gives no alignment guarantee for it.
template <class Record>
Record read_record(const char* at) {
  Record r{};
  std::memcpy(&r, at, sizeof r);
  return r;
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

// Every established connection of the list, by its ends. Walked as netstat walks it:
// after the head, records until one of each kind of a connection is there; a record no
// longer than the head is the tail. Kinds it does not know are stepped over.
std::map<Ends, Sequence> established_connections(const std::vector<char>& list) {
  std::map<Ends, Sequence> out;
  if (list.size() < sizeof(XInpGen)) return out;
  const auto head = read_record<XInpGen>(list.data());
  std::uint32_t seen = 0;
  XInpcbN inp{};
  XTcpcbN tcp{};
  for (std::size_t at = round_up8(head.xig_len); at + sizeof(XGen) <= list.size();) {
    const auto gen = read_record<XGen>(list.data() + at);
    if (gen.xgn_len <= sizeof(XInpGen) || gen.xgn_len > list.size() - at) break;
    const std::uint32_t kind = gen.xgn_kind & kAllKinds;
    if ((seen & kind) == 0) {
      seen |= kind;
      if (kind == kInpcb && gen.xgn_len >= sizeof(XInpcbN)) inp = read_record<XInpcbN>(list.data() + at);
      if (kind == kTcpcb && gen.xgn_len >= sizeof(XTcpcbN)) tcp = read_record<XTcpcbN>(list.data() + at);
    }
    at += round_up8(gen.xgn_len);
    if (seen != kAllKinds) continue;
    const XInpcbN i = inp;
    const XTcpcbN t = tcp;
    seen = 0;
    inp = {};
    tcp = {};
    // A record too short for the fields above left them zero: kind 0 is no connection.
    if (i.xi_kind != kInpcb || t.xt_kind != kTcpcb) continue;
    // Freed while the kernel copied the list out.
    if (i.inp_gencnt > head.xig_gen) continue;
    if (t.t_state != kEstablished || (i.inp_vflag & (kInpIpv4 | kInpIpv6)) == 0) continue;
    const Ends ends{(i.inp_vflag & kInpIpv4) != 0, i.inp_lport, i.inp_fport, bytes_of(i.inp_dependladdr),
                    bytes_of(i.inp_dependfaddr)};
    out[ends] = Sequence{t.snd_una - t.iss - 1u, t.rcv_nxt - t.irs - 1u};
  }
  return out;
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
  Ends ends;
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
    Ends ends{(in.insi_vflag & INI_IPV4) != 0, static_cast<std::uint16_t>(in.insi_lport),
              static_cast<std::uint16_t>(in.insi_fport), bytes_of(in.insi_laddr), bytes_of(in.insi_faddr)};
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
  const auto connections = established_connections(*list);
  for (auto& socket : *sockets) {
    const auto found = connections.find(socket.ends);
    // Closed between the two readings.
    if (found == connections.end()) continue;
    out.push_back(TcpConnectionCounters{std::move(socket.peer), found->second.received, found->second.acked});
  }
  return out;
}

}  // namespace quorvel
