// The TCP byte counters of a process, against loopback connections whose bytes the
// test knows: what each end sent is what the other acknowledged, what it read is what
// it received; IPv4 and IPv6; closed connections and processes without sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/tcp_counters_linux.h"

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
  // Which way of reading the counters the row exercises; the same expectations hold for each.
  TcpCounterSource source;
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
  // The client's remote port is the server's port; it has to be noted while the connection is
  // open, as it is also used after both ends are closed.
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
  // The reader needs its own thread: send_all blocks once the buffers are full, and nobody else
  // would empty them.
  std::thread reader([fd = accepted.get()] { read_exactly(fd, kUp); });
  send_all(client.get(), kUp);
  reader.join();
  send_all(accepted.get(), kDown);
  read_exactly(client.get(), kDown);

  // Acknowledgements may trail the reads by a delayed ACK.
  std::optional<TcpConnectionCounters> to_server;
  // Both ends belong to this process, so one list holds both. The entry whose peer is the server's
  // port is the client's end, and the one whose peer is the client's port is the accepted end.
  std::optional<TcpConnectionCounters> to_client;
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    auto counters = read_tcp_counters(::getpid(), f.source);
    ASSERT_TRUE(counters.has_value()) << counters.error();
    to_server = find(*counters, peer(f, server_port));
    to_client = find(*counters, peer(f, client_port));
    // Here kUp is 3145745, so the client's end must reach 3145746 acknowledged bytes with the SYN,
    // the accepted end just 2500. If they do not within 5 s, the loop gives up and the checks
    // below show the last values.
    if (to_server && to_client && to_server->bytes_acked == kUp + kSyn && to_client->bytes_acked == kDown) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(to_server.has_value()) << "no connection to " << peer(f, server_port);
  ASSERT_TRUE(to_client.has_value()) << "no connection to " << peer(f, client_port);
  EXPECT_EQ(to_server->bytes_acked, kUp + kSyn);
  EXPECT_EQ(to_server->bytes_received, kDown);
  EXPECT_EQ(to_client->bytes_received, kUp);
  EXPECT_EQ(to_client->bytes_acked, kDown);

  // Closed, both ends leave the list (the listener never was in it).
  client.reset();
  accepted.reset();
  // An empty or shorter list still counts as success; only the two entries have to be gone.
  auto after = read_tcp_counters(::getpid(), f.source);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_FALSE(find(*after, peer(f, server_port)).has_value());
  EXPECT_FALSE(find(*after, peer(f, client_port)).has_value());
}

// Each address family appears once per source, so the table dump is tested on its own and not just
// when Any happens to use it.
INSTANTIATE_TEST_SUITE_P(Table, TcpCounters,
                         ::testing::Values(Family{"ipv4", AF_INET, "127.0.0.1", "127.0.0.1:{}", TcpCounterSource::Any},
                                           Family{"ipv6", AF_INET6, "::1", "[::1]:{}", TcpCounterSource::Any},
                                           Family{"ipv4_table_dump", AF_INET, "127.0.0.1", "127.0.0.1:{}",
                                                  TcpCounterSource::TableDump},
                                           Family{"ipv6_table_dump", AF_INET6, "::1", "[::1]:{}",
                                                  TcpCounterSource::TableDump}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpCountersOfAnotherProcess, OneWithoutSocketsHasNoneAndOneThatIsGoneIsAnError) {
  auto child = Process::spawn("sleep", {"30"}, {});
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();
  for (const auto source : {TcpCounterSource::Any, TcpCounterSource::TableDump}) {
    // A running process without TCP connections is a success with an empty list, which keeps it
    // apart from the error expected below.
    auto none = read_tcp_counters(pid, source);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
  }
  ASSERT_TRUE(child->kill().has_value());
  // The wait matters: a killed child that is not yet collected remains as a zombie, and its pid
  // would still exist.
  ASSERT_TRUE(child->wait().has_value());

  for (const auto source : {TcpCounterSource::Any, TcpCounterSource::TableDump}) {
    auto gone = read_tcp_counters(pid, source);
    ASSERT_FALSE(gone.has_value());
    // The message has to contain the pid, so that a reader can tell which process was meant.
    EXPECT_NE(gone.error().find(std::to_string(pid)), std::string::npos) << gone.error();
  }
}

}  // namespace
}  // namespace quorvel
