#pragma once
// macOS's list of TCP control blocks, the bytes of sysctl "net.inet.tcp.pcblist_n" (the
// list netstat reads), taken apart. Only the Mac asks its kernel for the list
// (tcp_counters_mac.cpp); the reading is plain code, compiled and tested everywhere.
//
// The SDK has no declaration of the records (xnu keeps them in the PRIVATE parts of its
// headers, which only Apple's own tools such as netstat are built with), so the fields
// read here are declared as xnu lays them out. Every record starts with its length and
// its kind and is padded to 8 bytes; the list is walked by those lengths, so records
// that have grown in a newer kernel are stepped over whole and only the leading fields
// declared here must keep their places, as they have since the list appeared (Mac OS X
// 10.6).
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>

namespace quorvel::pcblist {

// xnu declares them under #pragma pack(4).
#pragma pack(push, 4)

// bsd/netinet/in_pcb.h: struct xinpgen, the list's head and tail.
struct XInpGen {
  std::uint32_t xig_len;
  std::uint32_t xig_count;
  std::uint64_t xig_gen;  // inp_gen_t
  std::uint64_t xig_sogen;
};

// network_cmds netstat.tproj/inet.c: struct xgen_n, what every record starts with.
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

// bsd/netinet/tcp_var.h: struct xtcpcb_n up to snd_wnd (TCPT_NTIMERS_EXT is 4).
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
  std::uint32_t rcv_adv;
  std::uint32_t rcv_wnd;
  std::uint32_t rcv_up;
  std::uint32_t snd_wnd;  // the window the peer advertised, bytes
};

#pragma pack(pop)

// Where xnu's pack(4) puts them (xinpcb_n's local address ends at 80, xtcpcb_n's rcv_nxt
// at 84, its snd_wnd at 100): a slip in the declarations above would read the wrong numbers.
static_assert(sizeof(XInpGen) == 24);
static_assert(offsetof(XInpcbN, inp_ppcb) == 20 && offsetof(XInpcbN, inp_dependfaddr) == 48);
static_assert(sizeof(XInpcbN) == 80);
static_assert(offsetof(XTcpcbN, snd_una) == 48 && offsetof(XTcpcbN, iss) == 72);
static_assert(offsetof(XTcpcbN, rcv_nxt) == 80 && offsetof(XTcpcbN, snd_wnd) == 96);
static_assert(sizeof(XTcpcbN) == 100);

// bsd/sys/socketvar.h: the kinds of the records (XSO_*).
inline constexpr std::uint32_t kSocket = 0x001;
inline constexpr std::uint32_t kRcvBuf = 0x002;
inline constexpr std::uint32_t kSndBuf = 0x004;
inline constexpr std::uint32_t kStats = 0x008;
inline constexpr std::uint32_t kInpcb = 0x010;
inline constexpr std::uint32_t kTcpcb = 0x020;
// bsd/netinet/in_pcb.h: inp_vflag.
inline constexpr std::uint8_t kInpIpv4 = 0x1;
inline constexpr std::uint8_t kInpIpv6 = 0x2;
// bsd/netinet/tcp_fsm.h: TCPS_*.
inline constexpr int kClosed = 0;
inline constexpr int kListen = 1;
inline constexpr int kSynSent = 2;
inline constexpr int kSynReceived = 3;
inline constexpr int kEstablished = 4;

using Address = std::array<unsigned char, 16>;

// The ends of one connection as the list and proc_pidfdinfo both give them: whether it is
// IPv4, local and remote port in network byte order, local and remote address as the 16
// bytes of the kernel's address union (an IPv4 address in the last four).
using Ends = std::tuple<bool, std::uint16_t, std::uint16_t, Address, Address>;

// The sequence counts of one connection, modulo 2^32.
struct Counts {
  std::uint32_t acked;     // snd_una − iss − 1: sent and acknowledged (the SYN takes one)
  std::uint32_t received;  // rcv_nxt − irs − 1: arrived in order
};

// One connection of the list: its counts and its control block's state (TCPS_*). A
// socket diverted by a network extension (xnu's flow divert) keeps the state kClosed
// while data flows: its counts are then not its traffic.
struct Connection {
  Counts counts;
  int state;
  std::uint32_t peer_window = 0;  // snd_wnd
};

// Every TCP control block in the list (IPv4 and IPv6), by its ends, in whatever state.
// A list cut short or malformed gives the connections read before the fault.
std::map<Ends, Connection> tcp_connections(std::span<const char> list);

}  // namespace quorvel::pcblist
