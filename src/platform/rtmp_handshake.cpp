/*
 * Finds out whether a host accepts TCP connections or completes an RTMP handshake. Both entry
 * points fix one deadline, resolve the host and walk the addresses found, getting a connected
 * socket for each from connect_to. Waits on a socket go through wait_for, which send_all and
 * receive_all enter only when a call could not go on. As the deadline is shared, time spent on the
 * lookup or on one address is missing for the next. Failures come back as German text, from the
 * step that met them.
 */
#include "platform/rtmp_handshake.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/probe_socket.h"
#include "platform/tcp_counters.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
// Length of each of C1, S1, C2 and S2. With the version byte in front, C0+C1 is 1537 bytes and
// S0+S1+S2 is 3073.
constexpr std::size_t kHandshakeBlock = 1536;
// Longest single wait before the stop token is looked at again; a stop wakes neither the poll nor
// the lookup's condition variable.
constexpr std::chrono::milliseconds kStopPoll{100};

// Owns one descriptor. A copy would close the same number twice, the second time perhaps hitting a
// descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether our end of the connection has the peer's address: a server on this machine.
bool peer_is_this_host(int fd, const sockaddr* peer) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != peer->sa_family) {
    return false;
  }
  if (peer->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr;
  }
  // Callers let only the two IP families through, so this one is IPv6.
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Cuts to tenths and writes a decimal comma: 3000 gives "3 s", 2500 "2,5 s", 1250 "1,2 s".
std::string seconds_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{},{} s", ms / 1000, (ms % 1000) / 100);
}

// Waits for `events` on `fd` until `deadline` or a stop; false with `why` set otherwise.
bool wait_for(int fd, short events, Clock::time_point deadline, const StopToken& stop,
              std::chrono::milliseconds timeout, std::string& why) {
  for (;;) {
    // Tested before the deadline, so a stop is reported as such even when time has run out too.
    if (stop.stop_requested()) {
      why = "abgebrochen";
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      why = "keine Antwort in " + seconds_text(timeout);
      return false;
    }
    pollfd p{fd, events, 0};
    // With 3000 ms left this waits 100 ms, with 40 ms left 40. A slice that ends empty, or a
    // signal (EINTR), goes round again with the remaining time worked out anew.
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopPoll).count()));
    // Errors and hang-ups count as ready too, so the caller learns the real outcome from its next
    // call on the socket.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      why = os_error(errno);
      return false;
    }
  }
}

// A connected, non-blocking socket to `addr`, or why not.
std::expected<int, std::string> connect_to(const addrinfo* a, Clock::time_point deadline,
                                           const StopToken& stop, std::chrono::milliseconds timeout) {
  const int fd = probe_socket(a->ai_family);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
#if defined(SO_NOSIGPIPE)
  // Without this, or MSG_NOSIGNAL on Linux, sending to a closed connection raises SIGPIPE, which
  // ends the process by default.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err == ECONNREFUSED ? std::string("Verbindung abgelehnt") : os_error(err));
  }
  std::string why;
  if (!wait_for(fd, POLLOUT, deadline, stop, timeout, why)) {
    ::close(fd);
    return std::unexpected(why);
  }
  // A socket turns writable when connecting fails as well as when it succeeds; SO_ERROR tells
  // which, 0 meaning connected.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err == ECONNREFUSED ? std::string("Verbindung abgelehnt") : os_error(err));
  }
  // Ownership passes to the caller, which wraps it in Fd; the failure paths above close it
  // themselves.
  return fd;
}

// Sends exactly `size` bytes, however few the kernel takes at a time: `data` and `size` move on by
// what went out. On false, `why` is set and part may already be sent.
bool send_all(int fd, const unsigned char* data, std::size_t size, Clock::time_point deadline,
              const StopToken& stop, std::chrono::milliseconds timeout, std::string& why) {
#if defined(__linux__)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // SO_NOSIGPIPE on the socket instead
#endif
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, kFlags);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline, stop, timeout, why)) return false;
      continue;
    }
    why = n < 0 ? os_error(errno) : std::string("Verbindung geschlossen");
    return false;
  }
  return true;
}

// Fills exactly `size` bytes or fails. As `size` is above zero at each call, a result of 0 can
// only mean that the server closed its side.
bool receive_all(int fd, unsigned char* data, std::size_t size, Clock::time_point deadline,
                 const StopToken& stop, std::chrono::milliseconds timeout, std::string& why) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline, stop, timeout, why)) return false;
      continue;
    }
    why = n == 0 ? std::string("Verbindung vom Server geschlossen") : os_error(errno);
    return false;
  }
  return true;
}

// The system's name lookup cannot be cancelled, and with a silent DNS server it waits
// its own time-outs (5 s a try, per server, in glibc's defaults). It runs on a thread of
// its own that owns what it finds, so the probe gives up at its deadline or a stop, and
// a lookup still under way then ends by itself later, touching nothing of the caller's.
struct Lookup {
  // Guards rc, list and done between the lookup thread and the waiting probe.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  addrinfo* list = nullptr;
  // Runs when the last holder lets go: the probe, or the lookup thread if the probe gave up
  // earlier.
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using Resolved = std::shared_ptr<Lookup>;

// Tries the host as a literal address first, then asks the name service on a detached thread. The
// list lives as long as the returned pointer, so callers keep that while walking it.
std::expected<Resolved, std::string> resolve(const std::string& host, int port, Clock::time_point deadline,
                                             const StopToken& stop, std::chrono::milliseconds timeout) {
  if (host.empty()) return std::unexpected("kein Host in der URL");
  auto lookup = std::make_shared<Lookup>();
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // A literal address needs no thread.
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->list) == 0) return lookup;
  // Nothing is promised about the pointer after a failed call, and ~Lookup would free whatever is
  // not null.
  lookup->list = nullptr;
  hints.ai_flags = 0;
  try {
    // Everything is captured by value, since this thread may outlive the call. The slow lookup
    // runs without the lock, which is taken only to publish the result.
    std::thread([lookup, host, service, hints] {
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Name nicht auflösbar: {}", e.what()));
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (stop.stop_requested()) return std::unexpected("abgebrochen");
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(fmt::format("Name nicht auflösbar: keine Antwort in {}", seconds_text(timeout)));
    }
    lookup->done_cv.wait_for(lock, std::min<Clock::duration>(deadline - now, kStopPoll));
  }
  if (lookup->rc != 0) return std::unexpected(fmt::format("Name nicht auflösbar: {}", ::gai_strerror(lookup->rc)));
  // The thread writes nothing more once done is set, so the list can be read without the lock.
  return lookup;
}

}  // namespace

// Failures up to the first reply byte move on to the next address; from that byte on the server
// has answered, and its result is final.
std::expected<RtmpHandshakeResult, std::string> rtmp_handshake(const std::string& host, int port,
                                                               std::chrono::milliseconds timeout,
                                                               StopToken stop) {
  const auto deadline = Clock::now() + timeout;
  auto resolved = resolve(host, port, deadline, stop, timeout);
  if (!resolved) return std::unexpected(resolved.error());

  // C1: time (0), zero, then random bytes, as the plain (unsigned) handshake has it.
  std::vector<unsigned char> c0c1(1 + kHandshakeBlock, 0);
  c0c1[0] = 3;
  std::mt19937 random(std::random_device{}());
  // Starts at 9: one version byte, four of time and four zero ones come before.
  for (std::size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<unsigned char>(random());

  std::string last_error = "keine Adresse";
  for (const addrinfo* a = (*resolved)->list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    auto fd = connect_to(a, deadline, stop, timeout);
    if (!fd) {
      last_error = fd.error();
      continue;
    }
    Fd socket(*fd);
    std::string why;
    std::vector<unsigned char> s0s1s2(1 + 2 * kHandshakeBlock);
    // One byte is read on its own, since a server of another protocol may send far fewer than 3073
    // bytes and the wait would end in a time-out.
    if (!send_all(socket.get(), c0c1.data(), c0c1.size(), deadline, stop, timeout, why) ||
        !receive_all(socket.get(), s0s1s2.data(), 1, deadline, stop, timeout, why)) {
      last_error = why;
      continue;
    }
    if (s0s1s2[0] != 3 && s0s1s2[0] != 6) {
      // An HTTP server answers "H", TLS 0x15 or 0x16: say what answered, not a byte.
      return std::unexpected(fmt::format("kein RTMP-Server (Antwort beginnt mit 0x{:02x})", s0s1s2[0]));
    }
    if (!receive_all(socket.get(), s0s1s2.data() + 1, s0s1s2.size() - 1, deadline, stop, timeout, why)) {
      return std::unexpected(fmt::format("Handshake unvollständig: {}", why));
    }
    // C2 echoes S1; afterwards the server waits for a command, and the close ends it.
    if (!send_all(socket.get(), s0s1s2.data() + 1, kHandshakeBlock, deadline, stop, timeout, why)) {
      return std::unexpected(fmt::format("Handshake unvollständig: {}", why));
    }
    return RtmpHandshakeResult{endpoint_text(*a->ai_addr), s0s1s2[0], peer_is_this_host(socket.get(), a->ai_addr)};
  }
  return std::unexpected(last_error);
}

// The same walk without sending anything: the first address that connects is returned as text, and
// the socket closes on return.
std::expected<std::string, std::string> tcp_connect_probe(const std::string& host, int port,
                                                          std::chrono::milliseconds timeout, StopToken stop) {
  const auto deadline = Clock::now() + timeout;
  auto resolved = resolve(host, port, deadline, stop, timeout);
  if (!resolved) return std::unexpected(resolved.error());
  std::string last_error = "keine Adresse";
  for (const addrinfo* a = (*resolved)->list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    auto fd = connect_to(a, deadline, stop, timeout);
    if (!fd) {
      last_error = fd.error();
      continue;
    }
    Fd socket(*fd);
    return endpoint_text(*a->ai_addr);
  }
  return std::unexpected(last_error);
}

}  // namespace quorvel
