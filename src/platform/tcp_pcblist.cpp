#include "platform/tcp_pcblist.h"

#include <cstddef>
#include <cstring>

namespace quorvel::pcblist {
namespace {

// One connection is one record of each kind (in this order in today's kernels).
constexpr std::uint32_t kAllKinds = kSocket | kRcvBuf | kSndBuf | kStats | kInpcb | kTcpcb;

// netstat's ROUNDUP64.
std::size_t round_up8(std::size_t n) { return n == 0 ? 8 : (n + 7) & ~std::size_t{7}; }

// A record of the list, copied out: the buffer gives no alignment guarantee for it.
template <class Record>
Record read_record(const char* at) {
  Record r{};
  std::memcpy(&r, at, sizeof r);
  return r;
}

template <class Union>
Address bytes_of(const Union& address) {
  static_assert(sizeof(Union) == 16);
  Address out{};
  std::memcpy(out.data(), &address, 16);
  return out;
}

}  // namespace

// Walked as netstat walks it: after the head, records until one of each kind of a
// connection is there; a record no longer than the head is the tail. Kinds it does not
// know are stepped over.
std::map<Ends, Connection> tcp_connections(std::span<const char> list) {
  std::map<Ends, Connection> out;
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
    if ((i.inp_vflag & (kInpIpv4 | kInpIpv6)) == 0) continue;
    const Ends ends{(i.inp_vflag & kInpIpv4) != 0, i.inp_lport, i.inp_fport, bytes_of(i.inp_dependladdr),
                    bytes_of(i.inp_dependfaddr)};
    out[ends] = Connection{Counts{t.snd_una - t.iss - 1u, t.rcv_nxt - t.irs - 1u}, t.t_state, t.snd_wnd};
  }
  return out;
}

}  // namespace quorvel::pcblist
