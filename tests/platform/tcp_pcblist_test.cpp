// The walk over macOS's TCP connection list, on lists built here the way xnu writes
// them (in_pcblist.c): a head, per connection an inpcb, socket, two socket buffer, stats
// and tcpcb record, each padded to 8 bytes and longer than the part we read, a tail.
#include "platform/tcp_pcblist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::pcblist {
namespace {

// Record lengths of a current kernel (xnu-11417: sizeof xinpcb_n, xsocket_n, xsockbuf_n,
// xsockstat_n, xtcpcb_n under its pack(4)); a tcpcb record of 204 bytes is padded to 208.
constexpr std::uint32_t kInpcbLen = 104;
constexpr std::uint32_t kSocketLen = 104;
constexpr std::uint32_t kBufLen = 32;
constexpr std::uint32_t kStatsLen = 136;
constexpr std::uint32_t kTcpcbLen = 204;

struct Connection {
  bool ipv6 = false;
  std::string local = "127.0.0.1";
  std::uint16_t local_port = 50000;
  std::string remote = "127.0.0.1";
  std::uint16_t remote_port = 1935;
  int state = kEstablished;
  std::uint64_t gencnt = 5;
  std::uint32_t iss = 1000;
  std::uint32_t snd_una = 1001;
  std::uint32_t irs = 7000;
  std::uint32_t rcv_nxt = 7001;
  std::uint32_t snd_wnd = 131'072;
};

class ListBuilder {
 public:
  explicit ListBuilder(std::uint64_t gen = 10) : gen_(gen) { head(); }

  // A record of `len` bytes whose first bytes are `fields`, zero after them, padded to 8.
  template <class Fields>
  ListBuilder& record(const Fields& fields, std::uint32_t len) {
    std::vector<char> bytes(len, 0);
    // Copies at most `len` bytes, so a record can be made shorter than its struct, and the fields
    // past the cut are lost.
    std::memcpy(bytes.data(), &fields, std::min<std::size_t>(sizeof fields, len));
    bytes.resize((len + 7) & ~7u, 0);
    list_.insert(list_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // Sets nothing but the length and the kind, which is enough for a record that the walk only has
  // to step over.
  ListBuilder& plain(std::uint32_t kind, std::uint32_t len) { return record(XGen{len, kind}, len); }

  ListBuilder& connection(const Connection& c) {
    XInpcbN inp{};
    inp.xi_len = kInpcbLen;
    inp.xi_kind = kInpcb;
    inp.inp_lport = htons(c.local_port);
    inp.inp_fport = htons(c.remote_port);
    inp.inp_gencnt = c.gencnt;
    inp.inp_vflag = c.ipv6 ? kInpIpv6 : kInpIpv4;
    if (c.ipv6) {
      inet_pton(AF_INET6, c.local.c_str(), &inp.inp_dependladdr.inp6_local);
      inet_pton(AF_INET6, c.remote.c_str(), &inp.inp_dependfaddr.inp6_foreign);
    } else {
      inet_pton(AF_INET, c.local.c_str(), &inp.inp_dependladdr.inp46_local.ia46_addr4);
      inet_pton(AF_INET, c.remote.c_str(), &inp.inp_dependfaddr.inp46_foreign.ia46_addr4);
    }
    XTcpcbN tcp{};
    tcp.xt_len = kTcpcbLen;
    tcp.xt_kind = kTcpcb;
    tcp.t_state = c.state;
    tcp.iss = c.iss;
    tcp.snd_una = c.snd_una;
    tcp.irs = c.irs;
    tcp.rcv_nxt = c.rcv_nxt;
    tcp.snd_wnd = c.snd_wnd;
    record(inp, kInpcbLen);
    plain(kSocket, kSocketLen).plain(kRcvBuf, kBufLen).plain(kSndBuf, kBufLen).plain(kStats, kStatsLen);
    return record(tcp, kTcpcbLen);
  }

  std::vector<char> done() {
    head();
    return list_;
  }

 private:
  // Head and tail are the same record. Its `gen_` is the generation that a connection's gencnt is
  // held against.
  void head() { record(XInpGen{sizeof(XInpGen), 1, gen_, 3}, sizeof(XInpGen)); }

  std::uint64_t gen_;
  std::vector<char> list_;
};

// Builds the key under which a connection is expected in the result. An IPv4 address fills bytes
// 12 to 15 of its Address and leaves the 12 before them zero.
Ends ends_of(const Connection& c) {
  Address local{};
  Address remote{};
  if (c.ipv6) {
    inet_pton(AF_INET6, c.local.c_str(), local.data());
    inet_pton(AF_INET6, c.remote.c_str(), remote.data());
  } else {
    inet_pton(AF_INET, c.local.c_str(), local.data() + 12);
    inet_pton(AF_INET, c.remote.c_str(), remote.data() + 12);
  }
  return {!c.ipv6, htons(c.local_port), htons(c.remote_port), local, remote};
}

TEST(TcpPcbList, ReadsEachEstablishedConnectionByItsEnds) {
  const Connection ingest{.local_port = 50001, .remote = "10.0.0.7", .remote_port = 1935,
                          .snd_una = 1001 + 6'100'000, .snd_wnd = 2'097'152};
  const Connection source{.local_port = 50002, .remote_port = 1935, .rcv_nxt = 7001 + 5'000'000};
  const Connection v6{.ipv6 = true, .local = "::1", .remote = "2001:db8::5", .remote_port = 443,
                      .snd_una = 1001 + 12, .rcv_nxt = 7001 + 34};
  // The other end of `source`, as the local RTMP server holds it: same addresses, ports swapped.
  const Connection server_side{.local_port = 1935, .remote_port = 50002, .snd_una = 1001 + 77};
  const auto list = ListBuilder().connection(ingest).connection(source).connection(v6).connection(server_side).done();

  const auto found = tcp_connections(list);
  ASSERT_EQ(found.size(), 4u);
  const auto counts = [&](const Connection& c) {
    const auto it = found.find(ends_of(c));
    EXPECT_NE(it, found.end());
    if (it != found.end()) {
      EXPECT_EQ(it->second.state, kEstablished);
    }
    return it == found.end() ? Counts{~0u, ~0u} : it->second.counts;
  };
  EXPECT_EQ(counts(ingest).acked, 6'100'000u);
  EXPECT_EQ(counts(ingest).received, 0u);
  EXPECT_EQ(counts(source).received, 5'000'000u);
  EXPECT_EQ(counts(v6).acked, 12u);
  EXPECT_EQ(counts(v6).received, 34u);
  EXPECT_EQ(counts(server_side).acked, 77u);
  // The window the ingest advertised, read at its place in the record.
  EXPECT_EQ(found.at(ends_of(ingest)).peer_window, 2'097'152u);
  EXPECT_EQ(found.at(ends_of(source)).peer_window, 131'072u);
}

TEST(TcpPcbList, CountsAcrossTheWrapOfTheSequenceNumbers) {
  const Connection c{.iss = 0xFFFF'FF00u, .snd_una = 0x0000'0100u, .irs = 0xFFFF'FFFFu, .rcv_nxt = 0x10u};
  const auto found = tcp_connections(ListBuilder().connection(c).done());
  ASSERT_EQ(found.count(ends_of(c)), 1u);
  EXPECT_EQ(found.at(ends_of(c)).counts.acked, 0x1FFu);
  EXPECT_EQ(found.at(ends_of(c)).counts.received, 0x10u);
}

TEST(TcpPcbList, GivesEveryStateAndLeavesOutOnlyBlocksFreedDuringTheCopy) {
  struct Case {
    const char* name;
    Connection c;
    bool listed;
  };
  for (const auto& [name, c, listed] : {
           Case{"listening", Connection{.remote = "0.0.0.0", .remote_port = 0, .state = kListen}, true},
           Case{"closing (FIN_WAIT_1)", Connection{.state = 6}, true},
           Case{"connecting (SYN_SENT)", Connection{.state = kSynSent}, true},
           // A socket diverted by a network extension: CLOSED while data flows.
           Case{"diverted (CLOSED)", Connection{.state = kClosed}, true},
           Case{"created after the list's generation", Connection{.gencnt = 11}, false},
       }) {
    const Connection kept{.local_port = 40000};
    const auto found = tcp_connections(ListBuilder().connection(c).connection(kept).done());
    EXPECT_EQ(found.size(), listed ? 2u : 1u) << name;
    EXPECT_EQ(found.count(ends_of(kept)), 1u) << name;
    if (listed) {
      ASSERT_EQ(found.count(ends_of(c)), 1u) << name;
      EXPECT_EQ(found.at(ends_of(c)).state, c.state) << name;
    }
  }
}

TEST(TcpPcbList, StepsOverRecordsOfKindsItDoesNotKnow) {
  const Connection a{.local_port = 40001};
  const Connection b{.local_port = 40002};
  ListBuilder builder;
  builder.plain(0x400, 48).connection(a).plain(0x800, 36).connection(b);
  const auto found = tcp_connections(builder.done());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.count(ends_of(a)), 1u);
  EXPECT_EQ(found.count(ends_of(b)), 1u);
}

TEST(TcpPcbList, AListCutShortGivesWhatCameBeforeTheCut) {
  const Connection a{.local_port = 40001};
  const Connection b{.local_port = 40002};
  const auto whole = ListBuilder().connection(a).connection(b).done();
  const std::size_t one = 104 + 104 + 2 * 32 + 136 + 208;  // a connection's records, padded
  ASSERT_EQ(whole.size(), 24 + 2 * one + 24);
  // Cut at every length: inside the head, inside a's records, inside b's, inside the tail.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::vector<char> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // A connection is whole once its last record is: its padding may be cut off.
    const std::size_t complete = cut < 24 ? 0 : (cut - 24 + (208 - kTcpcbLen)) / one;
    EXPECT_EQ(tcp_connections(part).size(), std::min<std::size_t>(complete, 2)) << "cut at " << cut;
  }
  EXPECT_EQ(tcp_connections(whole).size(), 2u);
}

TEST(TcpPcbList, StopsAtARecordThatClaimsMoreThanTheList) {
  const Connection a{.local_port = 40001};
  const Connection b{.local_port = 40002};
  ListBuilder builder;
  // 48 bytes written, 4096 claimed: the walk must not step past the list's end.
  builder.connection(a).record(XGen{4096, kInpcb}, 48).connection(b);
  const auto found = tcp_connections(builder.done());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count(ends_of(a)), 1u);
  EXPECT_TRUE(tcp_connections(std::vector<char>{}).empty());
}

TEST(TcpPcbList, ARecordTooShortForItsFieldsIsNoConnection) {
  ListBuilder builder;
  // An inpcb record of only 32 bytes: its ends cannot be read.
  XInpcbN inp{};
  inp.xi_len = 32;
  inp.xi_kind = kInpcb;
  XTcpcbN tcp{};
  tcp.xt_len = kTcpcbLen;
  tcp.xt_kind = kTcpcb;
  tcp.t_state = kEstablished;
  builder.record(inp, 32).plain(kSocket, kSocketLen).plain(kRcvBuf, kBufLen).plain(kSndBuf, kBufLen);
  builder.plain(kStats, kStatsLen).record(tcp, kTcpcbLen);
  const Connection after{.local_port = 40003};
  builder.connection(after);
  const auto found = tcp_connections(builder.done());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count(ends_of(after)), 1u);
}

}  // namespace
}  // namespace quorvel::pcblist
