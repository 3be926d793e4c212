// The knock from an old connection's local end against a real peer on loopback, in a
// network of the test's own where nftables can break the path: a peer that still holds
// the connection our reset never reached drops it, and each other answer is told apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "loopback_listener.h"
#include "net_fault.h"
#include "platform/tcp_knock.h"
#include "private_network.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string name_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

// A listener on 127.0.0.1 and one connection to it, both ends held.
struct Pair {
  test::LoopbackListener listener;
  Socket client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Socket server;
  int port = listener.port();

  Pair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = Socket(::accept(listener.fd(), nullptr, nullptr));
    EXPECT_GE(server.get(), 0);
  }
  std::string local() const { return name_of(client.get(), false); }
  std::string peer() const { return name_of(client.get(), true); }
  // The client's end closed with a reset instead of the usual goodbye.
  void reset_client() {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.reset();
  }
};

// Whether the server's end has seen its connection end (a reset or an end of stream).
bool server_end_closed(const Socket& server) {
  pollfd p{server.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(server.get(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class TcpKnock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(net.error(), "") << "the test breaks paths in a network of its own"; }
  test::PrivateNetwork net;
};

TEST_F(TcpKnock, APeerThatMissedOurResetDropsTheConnectionAtTheKnock) {
  Pair pair;
  const std::string local = pair.local();
  const std::string peer = pair.peer();
  {
    auto hole = test::NetFault::black_hole(pair.port);
    ASSERT_TRUE(hole) << hole.error();
    pair.reset_client();  // into the hole
    EXPECT_EQ(knock_from(local, peer, 500ms), KnockAnswer::NoAnswer) << "the path is still broken";
  }
  // The path is whole again, and the server still holds what we no longer have.
  ASSERT_FALSE(test::eventually([&] { return server_end_closed(pair.server); }, 300ms))
      << "the reset reached the server: the test shows nothing";
  EXPECT_EQ(knock_from(local, peer, 3s), KnockAnswer::Answered);
  EXPECT_TRUE(test::eventually([&] { return server_end_closed(pair.server); }, 3s))
      << "the server still holds the connection after the knock";
}

TEST_F(TcpKnock, EachOtherAnswerIsToldApart) {
  {
    SCOPED_TRACE("the peer holds nothing: a fresh connection, ended at once");
    Pair pair;
    const std::string local = pair.local();
    const std::string peer = pair.peer();
    pair.reset_client();
    ASSERT_TRUE(test::eventually([&] { return server_end_closed(pair.server); }, 3s));
    EXPECT_EQ(knock_from(local, peer, 3s), KnockAnswer::Answered);
    // The knock's own connection reached the listener and was reset there, not kept.
    Socket knocked(::accept4(pair.listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (knocked.get() >= 0) {
      EXPECT_TRUE(test::eventually([&] { return server_end_closed(knocked); }, 3s));
    }
  }
  {
    SCOPED_TRACE("nothing listens there any more: refused, nothing held");
    Pair pair;
    const std::string local = pair.local();
    const std::string peer = pair.peer();
    pair.reset_client();
    pair.server.reset();
    pair.listener.close();
    EXPECT_EQ(knock_from(local, peer, 3s), KnockAnswer::Answered);
  }
  {
    SCOPED_TRACE("our old end is still open: its own packets reach the peer");
    Pair pair;
    EXPECT_EQ(knock_from(pair.local(), pair.peer(), 1s), KnockAnswer::LocalInUse);
  }
  {
    SCOPED_TRACE("no numeric address");
    const auto bad = knock_from("localhost:1", "127.0.0.1:2", 1s);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("keine numerische Adresse"), std::string::npos) << bad.error();
    EXPECT_FALSE(knock_from("127.0.0.1:1", "[::1]:2", 1s).has_value()) << "families differ";
  }
}

TEST_F(TcpKnock, AStopEndsTheWait) {
  Pair pair;
  const std::string local = pair.local();
  const std::string peer = pair.peer();
  auto hole = test::NetFault::black_hole(pair.port);
  ASSERT_TRUE(hole) << hole.error();
  pair.reset_client();
  StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);  // the knock is waiting by then
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(knock_from(local, peer, 30s, stop.get_token()), KnockAnswer::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the knock waited on after the stop";
  stopper.join();
}

}  // namespace
}  // namespace quorvel
