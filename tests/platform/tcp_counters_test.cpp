// The TCP byte counters of a process, against loopback connections whose bytes the
// test knows: what each end sent is what the other acknowledged, what it read is what
// it received; IPv4 and IPv6; closed connections and processes without sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/tcp_counters_linux.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <cstddef>
#include <cstring>

namespace quorvel {
namespace {
using namespace std::chrono_literals;

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is closed
// once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Family {
  const char* name;
  int family;
  const char* address;
  const char* peer_form;  // how a peer on port P is written, with {} for P
  TcpCounterSource source;
  TcpCounterSource used;  // the way that must have given the list
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// For the form "[::1]:{}" and port 5000 this gives "[::1]:5000", the text that find compares with
// the peer of an entry.
std::string peer(const Family& f, int port) {
  std::string form = f.peer_form;
  return form.replace(form.find("{}"), 2, std::to_string(port));
}

// The local port of fd. The address family decides which structure the storage is read as, and
// ntohs turns the port from network order into a plain number.
int port_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// A connected pair on the loopback address of `f`: {client, accepted}; empty fds when
// the family is not available here.
std::pair<Fd, Fd> connected_pair(const Family& f) {
  // Zeroed, so the port stays 0 and bind lets the kernel choose a free one. getsockname then
  // writes the chosen port into the same storage, which connect uses.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (f.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, f.address, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, f.address, &a->sin6_addr);
    len = sizeof *a;
  }
  Fd listener(::socket(f.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A family that is missing on this machine fails here at the latest; the empty pair makes the
  // test skip instead of fail.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 1) != 0) {
    return {Fd(), Fd()};
  }
  socklen_t bound = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &bound);
  Fd client(::socket(f.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), bound) != 0) return {Fd(), Fd()};
  // Connecting and accepting in one thread works because the kernel completes the handshake
  // through the listen queue. The listener closes on return, and the accepted connection lives on
  // without it.
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(accepted)};
}

void send_all(int fd, size_t bytes) {
  const std::vector<char> block(4096, 'x');
  while (bytes > 0) {
    // send may take less than offered, so the loop counts what was taken. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, block.data(), std::min(bytes, block.size()), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes -= static_cast<size_t>(n);
  }
}

void read_exactly(int fd, size_t bytes) {
  std::vector<char> block(4096);
  while (bytes > 0) {
    // The request is capped at what is still missing, so nothing beyond bytes is consumed. A peer
    // that closes early gives 0 and fails the assertion.
    const ssize_t n = ::recv(fd, block.data(), std::min(bytes, block.size()), 0);
    ASSERT_GT(n, 0);
    bytes -= static_cast<size_t>(n);
  }
}

std::optional<TcpConnectionCounters> find(const std::vector<TcpConnectionCounters>& list, const std::string& p) {
  for (const auto& c : list) {
    if (c.peer == p) return c;
  }
  return std::nullopt;
}

class TcpCounters : public ::testing::TestWithParam<Family> {};

TEST_P(TcpCounters, EachEndCountsWhatItReadAndWhatThePeerAcknowledged) {
  const Family& f = GetParam();
  auto [client, accepted] = connected_pair(f);
  if (client.get() < 0 || accepted.get() < 0) GTEST_SKIP() << f.name << " loopback not available here";
  const int server_port = [&] {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    ::getpeername(client.get(), reinterpret_cast<sockaddr*>(&a), &l);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }();
  const int client_port = port_of(client.get());

  // More than one send buffer's worth one way, a little the other way; both read.
  constexpr size_t kUp = 3 * 1024 * 1024 + 17;
  constexpr size_t kDown = 2500;
  // The kernel counts the SYN of the end that connected as one acknowledged byte (its
  // first sequence number); the accepting end starts at 0.
  constexpr size_t kSyn = 1;
  std::thread reader([fd = accepted.get()] { read_exactly(fd, kUp); });
  send_all(client.get(), kUp);
  reader.join();
  send_all(accepted.get(), kDown);
  read_exactly(client.get(), kDown);

  // Acknowledgements may trail the reads by a delayed ACK.
  std::optional<TcpConnectionCounters> to_server;
  std::optional<TcpConnectionCounters> to_client;
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    TcpCounterSource used = f.source == TcpCounterSource::TableDump ? TcpCounterSource::Borrowed
                                                                     : TcpCounterSource::TableDump;
    auto counters = read_tcp_counters(::getpid(), f.source, &used);
    ASSERT_TRUE(counters.has_value()) << counters.error();
    // Our own sockets may be borrowed: "any way" must not fall back to the table dump.
    ASSERT_EQ(used, f.used);
    to_server = find(*counters, peer(f, server_port));
    to_client = find(*counters, peer(f, client_port));
    if (to_server && to_client && to_server->bytes_acked == kUp + kSyn && to_client->bytes_acked == kDown) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(to_server.has_value()) << "no connection to " << peer(f, server_port);
  ASSERT_TRUE(to_client.has_value()) << "no connection to " << peer(f, client_port);
  EXPECT_EQ(to_server->bytes_acked, kUp + kSyn);
  EXPECT_EQ(to_server->bytes_received, kDown);
  EXPECT_EQ(to_client->bytes_received, kUp);
  EXPECT_EQ(to_client->bytes_acked, kDown);
  // Both ends named, and established.
  EXPECT_EQ(to_server->local, peer(f, client_port));
  EXPECT_EQ(to_client->local, peer(f, server_port));
  EXPECT_EQ(to_server->state, TcpState::Established);
  // The window each peer advertised, read either way (this kernel's tcp_info has it).
  ASSERT_TRUE(to_server->peer_window.has_value());
  ASSERT_TRUE(to_client->peer_window.has_value());
  EXPECT_GT(*to_server->peer_window, 0u);
  EXPECT_GT(*to_client->peer_window, 0u);

  // The table of the connections on the server's port: the accepted end, whoever holds it.
  auto on_port = read_tcp_connections_on_port(static_cast<std::uint16_t>(server_port));
  ASSERT_TRUE(on_port.has_value()) << on_port.error();
  const auto accepted_end = find(*on_port, peer(f, client_port));
  ASSERT_TRUE(accepted_end.has_value());
  EXPECT_EQ(accepted_end->local, peer(f, server_port));
  EXPECT_EQ(accepted_end->bytes_received, kUp);
  EXPECT_FALSE(find(*on_port, peer(f, server_port)).has_value()) << "the connecting end is on another port";

  // Closed, both ends leave the list (the listener never was in it).
  client.reset();
  accepted.reset();
  auto after = read_tcp_counters(::getpid(), f.source);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_FALSE(find(*after, peer(f, server_port)).has_value());
  EXPECT_FALSE(find(*after, peer(f, client_port)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, TcpCounters,
                         ::testing::Values(Family{"ipv4", AF_INET, "127.0.0.1", "127.0.0.1:{}", TcpCounterSource::Any,
                                                  TcpCounterSource::Borrowed},
                                           Family{"ipv6", AF_INET6, "::1", "[::1]:{}", TcpCounterSource::Any,
                                                  TcpCounterSource::Borrowed},
                                           Family{"ipv4_table_dump", AF_INET, "127.0.0.1", "127.0.0.1:{}",
                                                  TcpCounterSource::TableDump, TcpCounterSource::TableDump},
                                           Family{"ipv6_table_dump", AF_INET6, "::1", "[::1]:{}",
                                                  TcpCounterSource::TableDump, TcpCounterSource::TableDump}),
                         [](const auto& info) { return std::string(info.param.name); });

// A loopback listener of the test's; children connect to it with bash's /dev/tcp.
struct Listener {
  Fd fd;
  int port = 0;
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 4) == 0) {
      port = port_of(fd.get());
    }
  }
  Fd accept() const { return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// bash opening a connection to `port` and writing `bytes` bytes on it, then waiting;
// through a wrapper shell that does not exec when `wrapped` (the connection is then its
// child's), in a process group of its own.
std::expected<Process, std::string> connecting_child(int port, int bytes, bool wrapped) {
  const std::string inner = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; head -c " +
                            std::to_string(bytes) + " /dev/zero >&3; exec sleep 30";
  if (!wrapped) return Process::spawn("bash", {"-c", inner}, {.own_process_group = true});
  return Process::spawn("sh", {"-c", "bash -c '" + inner + "'; :"}, {.own_process_group = true});
}

TEST(TcpCountersOfAnotherProcess, AChildsRealSocketEveryWayAndNoneOnceItIsGone) {
  const Listener listener;
  ASSERT_GT(listener.port, 0);
  auto child = connecting_child(listener.port, 5000, false);
  ASSERT_TRUE(child.has_value()) << child.error();
  const Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  read_exactly(accepted.get(), 5000);
  const pid_t pid = child->pid();
  const std::string server = "127.0.0.1:" + std::to_string(listener.port);
  for (const auto source : {TcpCounterSource::Any, TcpCounterSource::Borrowed, TcpCounterSource::TableDump}) {
    std::optional<TcpConnectionCounters> c;
    // The child's last bytes may wait for a delayed acknowledgement.
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
      auto list = read_tcp_counters(pid, source);
      ASSERT_TRUE(list.has_value()) << list.error();
      c = find(*list, server);
      if (c && c->bytes_acked == 5001) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(c.has_value()) << "no connection to " << server;
    EXPECT_EQ(c->bytes_acked, 5000u + 1u);  // and the SYN
    EXPECT_EQ(c->state, TcpState::Established);
  }
  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
  for (const auto source : {TcpCounterSource::Any, TcpCounterSource::TableDump}) {
    auto gone = read_tcp_counters(pid, source);
    ASSERT_FALSE(gone.has_value());
    EXPECT_NE(gone.error().find(std::to_string(pid)), std::string::npos) << gone.error();
  }
}

TEST(TcpCountersOfAProcessGroup, ReadsTheWrappersChildAndResetsItsConnectionAtTheKill) {
  const Listener listener;
  ASSERT_GT(listener.port, 0);
  auto wrapper = connecting_child(listener.port, 3000, true);
  ASSERT_TRUE(wrapper.has_value()) << wrapper.error();
  const Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  read_exactly(accepted.get(), 3000);
  const std::string server = "127.0.0.1:" + std::to_string(listener.port);
  auto group = ProcessGroupTcp::of_leader(wrapper->pid());
  ASSERT_TRUE(group.has_value()) << group.error();
  std::optional<TcpConnectionCounters> c;
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    auto list = group->read();
    ASSERT_TRUE(list.has_value()) << list.error();
    c = find(*list, server);
    if (c) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(c.has_value()) << "the wrapper's child's connection was not read";
  // The wrapper itself holds no socket: reading its pid alone finds nothing.
  auto leader_alone = read_tcp_counters(wrapper->pid());
  ASSERT_TRUE(leader_alone.has_value()) << leader_alone.error();
  EXPECT_FALSE(find(*leader_alone, server).has_value());

  // Reset instead of closed: the other end reads ECONNRESET, not an end of file.
  EXPECT_TRUE(group->reset_on_close());
  ASSERT_TRUE(wrapper->kill().has_value());  // the whole group
  ASSERT_TRUE(wrapper->wait().has_value());
  char byte = 0;
  ssize_t n;
  do {
    n = ::recv(accepted.get(), &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_FALSE(group->read().has_value()) << "a reaped leader is read no more";
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A datagram of the kernel's dump answer, built as the kernel writes it.
std::vector<unsigned char> diag_message(std::uint16_t sport, std::uint16_t dport, std::uint8_t state,
                                        std::uint64_t acked, std::uint64_t received, size_t info_len = sizeof(tcp_info)) {
  inet_diag_msg msg{};
  msg.idiag_family = AF_INET;
  msg.idiag_state = state;
  msg.id.idiag_sport = htons(sport);
  msg.id.idiag_dport = htons(dport);
  msg.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  msg.id.idiag_dst[0] = htonl(0xC6336407);  // 198.51.100.7
  tcp_info info{};
  info.tcpi_state = state;
  info.tcpi_bytes_acked = acked;
  info.tcpi_bytes_received = received;
  info.tcpi_snd_wnd = 65'000;
  const rtattr attr{static_cast<unsigned short>(RTA_LENGTH(info_len)), INET_DIAG_INFO};
  const nlmsghdr header{static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof msg + RTA_ALIGN(attr.rta_len)),
                        SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, 1, 0};
  std::vector<unsigned char> out(header.nlmsg_len, 0);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &msg, sizeof msg);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof msg, &attr, sizeof attr);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof msg + RTA_LENGTH(0), &info, info_len);
  return out;
}

std::vector<unsigned char> control(std::uint16_t type, int error) {
  const nlmsghdr header{NLMSG_HDRLEN + 4, type, 0, 1, 0};
  std::vector<unsigned char> out(NLMSG_HDRLEN + 4, 0);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &error, sizeof error);
  return out;
}

TEST(SockDiagAnswer, GivesTheSocketsWithTheirStateAndEndsAndEndsAtDoneOrAnError) {
  auto datagram = diag_message(50001, 1935, 1, 5000, 300);
  const auto connecting = diag_message(50002, 1935, 2, 0, 0);
  const auto short_info = diag_message(50003, 1935, 1, 7, 7, 64);  // an old kernel's tcp_info
  const auto closing = diag_message(50004, 1935, 7, 7, 7);
  for (const auto* more : {&connecting, &short_info, &closing}) datagram.insert(datagram.end(), more->begin(), more->end());
  std::vector<TcpConnectionCounters> out;
  auto step = parse_sock_diag(datagram, {}, out);
  ASSERT_TRUE(step.has_value()) << step.error();
  EXPECT_EQ(*step, SockDiagStep::More);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local, "127.0.0.1:50001");
  EXPECT_EQ(out[0].peer, "198.51.100.7:1935");
  EXPECT_EQ(out[0].bytes_acked, 5000u);
  EXPECT_EQ(out[0].bytes_received, 300u);
  EXPECT_EQ(out[0].state, TcpState::Established);
  EXPECT_EQ(out[1].state, TcpState::Connecting);
  EXPECT_EQ(out[0].peer_window, 65'000u);
  // A kernel whose tcp_info ends before the window: the counters, no window.
  const auto without_window =
      diag_message(50005, 1935, 1, 9, 9, offsetof(tcp_info, tcpi_snd_wnd));
  std::vector<TcpConnectionCounters> older;
  ASSERT_TRUE(parse_sock_diag(without_window, {}, older).has_value());
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].bytes_acked, 9u);
  EXPECT_FALSE(older[0].peer_window.has_value());
  // Filtered on a local port: the other end's sockets only.
  out.clear();
  ASSERT_TRUE(parse_sock_diag(datagram, {.local_port = 50002}, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].local, "127.0.0.1:50002");
  // Cut anywhere: no more than what fits, never past the end.
  for (size_t cut = 0; cut < datagram.size(); cut += 7) {
    out.clear();
    EXPECT_TRUE(parse_sock_diag(std::span(datagram).first(cut), {}, out).has_value());
    EXPECT_LE(out.size(), 2u);
  }
  out.clear();
  EXPECT_EQ(parse_sock_diag(control(NLMSG_DONE, 0), {}, out), SockDiagStep::Done);
  const auto refused = parse_sock_diag(control(NLMSG_ERROR, -EPERM), {}, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Socket-Diagnose: ")) << refused.error();
}

}  // namespace
}  // namespace quorvel
