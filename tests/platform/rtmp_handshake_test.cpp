// The handshake probe: an RTMP server completes it, and each way of not being one is
// told apart in words.
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "loopback_listener.h"
#include "media.h"
#include "private_network.h"
#include "platform/rtmp_handshake.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

TEST(RtmpHandshake, CompletesWithNginxRtmpAndTellsTheOtherServersApart) {
  test::TempDir dir;
  // nginx serves HTTP beside RTMP: a web server that answers the handshake at once (the
  // dashboard double's cpp-httplib 0.18 waits seconds for a request line it never gets).
  const int http_port = test::free_port();
  test::RtmpServer rtmp(dir.path() / "rtmp", test::free_port(), {.http_port = http_port});
  ASSERT_EQ(rtmp.start(), "");
  auto shook = rtmp_handshake("127.0.0.1", rtmp.port(), 2s);
  ASSERT_TRUE(shook.has_value()) << shook.error();
  EXPECT_EQ(shook->address, "127.0.0.1:" + std::to_string(rtmp.port()));
  EXPECT_EQ(shook->version, 3);
  EXPECT_TRUE(shook->same_host);
  // The server took it for a client that left: it still serves the next one.
  EXPECT_TRUE(rtmp_handshake("localhost", rtmp.port(), 2s).has_value());

  test::LoopbackListener silent;
  struct Case {
    const char* name;
    int port;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP server", http_port, R"(kein RTMP-Server \(Antwort beginnt mit 0x48\))"},
           {"listener that never answers", silent.port(), "keine Antwort in 0,5 s"},
           {"closed port", test::free_port(), "Verbindung abgelehnt"},
       }) {
    SCOPED_TRACE(c.name);
    auto failed = rtmp_handshake("127.0.0.1", c.port, 500ms);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::regex_match(failed.error(), std::regex(c.error))) << failed.error();
  }
}

TEST(RtmpHandshake, AStopEndsTheWait) {
  test::LoopbackListener silent;
  StopSource source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto failed = rtmp_handshake("127.0.0.1", silent.port(), 30s, source.get_token());
  stopper.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "abgebrochen");
}

// A venue's DNS that takes queries and never answers: the lookup counts against the
// probe's bound. In a network and a mount namespace of the test's own, this machine's
// resolver configuration is replaced by one that names a silent server on loopback.
TEST(RtmpHandshake, ASilentNameServerCostsNoMoreThanTheBound) {
  const test::PrivateNetwork net;
  ASSERT_EQ(net.error(), "") << "the test needs a network of its own";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of its own: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  test::TempDir dir;
  const auto conf = dir.path() / "resolv.conf";
  test::write_text(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    if (errno == ENOENT) GTEST_SKIP() << "this machine has no /etc/resolv.conf to stand in for";
    FAIL() << "bind mount over /etc/resolv.conf: " << std::strerror(errno);
  }
  // Takes every query, answers none.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  for (const bool rtmps : {false, true}) {
    SCOPED_TRACE(rtmps ? "TCP only (rtmps)" : "RTMP handshake");
    const auto before = std::chrono::steady_clock::now();
    const auto error = rtmps ? tcp_connect_probe("ingest.quorvel.test", 443, 1s).error()
                             : rtmp_handshake("ingest.quorvel.test", 1935, 1s).error();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(error, "Name nicht auflösbar: keine Antwort in 1 s");
    EXPECT_LT(took, 3s) << "the lookup waited out the resolver's own time-outs";
  }
  ::close(silent);
}

}  // namespace
}  // namespace quorvel
