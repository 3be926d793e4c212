#include "platform/tcp_knock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/probe_socket.h"
#include "platform/tcp_counters.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopPoll{100};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::optional<Address> numeric(std::string_view endpoint) {
  const std::optional<PeerParts> parts = split_peer(endpoint);
  if (!parts || parts->port <= 0 || parts->port > 65535) return std::nullopt;
  Address a;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, parts->address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(parts->port));
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, parts->address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(parts->port));
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Closed with a reset: a connection the knock opened is ended at once, and nothing of it
// lingers on the old local port.
class KnockSocket {
 public:
  explicit KnockSocket(int fd) : fd_(fd) {}
  ~KnockSocket() {
    if (fd_ < 0) return;
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  KnockSocket(const KnockSocket&) = delete;
  KnockSocket& operator=(const KnockSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a connect's outcome `err` says about the peer.
std::expected<KnockAnswer, std::string> answer_of(int err) {
  switch (err) {
    case 0:             // connected: the peer held nothing (any more)
    case ECONNREFUSED:  // a reset: nothing listens, nothing is held
    case ECONNRESET:
      return KnockAnswer::Answered;
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return KnockAnswer::NoAnswer;
    case EADDRINUSE:
    case EADDRNOTAVAIL:  // the same four numbers are a connection of ours still
      return KnockAnswer::LocalInUse;
    default:
      return std::unexpected(os_error(err));
  }
}

}  // namespace

std::expected<KnockAnswer, std::string> knock_from(std::string_view local, std::string_view peer,
                                                   std::chrono::milliseconds wait, const StopToken& stop) {
  const std::optional<Address> from = numeric(local);
  const std::optional<Address> to = numeric(peer);
  if (!from || !to) return std::unexpected(fmt::format("keine numerische Adresse: {} → {}", local, peer));
  if (from->family() != to->family()) return std::unexpected(fmt::format("Adressfamilien verschieden: {} → {}", local, peer));
  const KnockSocket socket(probe_socket(from->family()));
  if (socket.get() < 0) return std::unexpected(os_error(errno));
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  // The old port may still be in TIME_WAIT on this machine; that is no connection.
  const int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.get(), from->get(), from->length) != 0) return answer_of(errno);
  if (::connect(socket.get(), to->get(), to->length) != 0 && errno != EINPROGRESS) return answer_of(errno);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (stop.stop_requested()) return KnockAnswer::NoAnswer;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return KnockAnswer::NoAnswer;
    pollfd p{socket.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopPoll).count()));
    if (n < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    if (n <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
    return answer_of(err);
  }
}

}  // namespace quorvel
