#include "platform/tcp_counters_linux.h"

// Linux: the process's sockets from /proc/<pid>/fd. Each is borrowed for a moment
// (pidfd_getfd, allowed for our own children) and asked for its tcp_info and peer:
// a few system calls per socket. Where borrowing is not allowed (another user's
// process, a kernel before 5.6, a sandbox), one dump of the established TCP sockets per
// address family over NETLINK_SOCK_DIAG finds them by inode instead; that dump walks
// the kernel's whole connection table, about 2.7 ms of CPU on a machine with 262144
// hash buckets, where borrowing costs some microseconds.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace quorvel {
namespace {

// tcp_info's state number for an established connection (the kernel's TCP_ESTABLISHED;
// glibc's <netinet/tcp.h> would clash with <linux/tcp.h>).
constexpr unsigned kEstablished = 1;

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

struct SocketFd {
  int fd;
  std::uint32_t inode;
};

std::expected<std::vector<SocketFd>, std::string> socket_fds(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(ec.value())));
  std::vector<SocketFd> sockets;
  constexpr std::string_view kPrefix = "socket:[";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(it->path().c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;  // closed meanwhile
    const std::string_view link(target.data(), static_cast<size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    std::uint32_t inode = 0;
    for (const char c : link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1)) {
      if (c < '0' || c > '9') {
        inode = 0;
        break;
      }
      inode = inode * 10 + static_cast<std::uint32_t>(c - '0');
    }
    const std::string name = it->path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (inode != 0 && fd >= 0) sockets.push_back({fd, inode});
  }
  if (ec) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(ec.value())));
  return sockets;
}

std::string peer_text(int family, const void* addr, unsigned port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  in6_addr v6{};
  std::memcpy(&v6, addr, sizeof v6);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // An IPv6 socket talking IPv4: named as the IPv4 peer it is.
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  ::inet_ntop(AF_INET6, &v6, text.data(), text.size());
  return fmt::format("[{}]:{}", text.data(), port);
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_getfd_of(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0U)); }

enum class Borrow { Done, NotAllowed };

// Reads the sockets through borrowed descriptors; NotAllowed when the system refuses
// the borrowing itself (then nothing has been appended).
std::expected<Borrow, std::string> read_borrowed(pid_t pid, const std::vector<SocketFd>& sockets,
                                                 std::vector<TcpConnectionCounters>& out) {
  const Fd pidfd(pidfd_open_of(pid));
  if (pidfd.get() < 0) {
    if (errno == ESRCH) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(errno)));
    return Borrow::NotAllowed;
  }
  std::vector<TcpConnectionCounters> found;
  for (const SocketFd& s : sockets) {
    // Close-on-exec by the kernel's rule, and closed at once: the process's own close
    // of the socket must not wait for us.
    const Fd borrowed(pidfd_getfd_of(pidfd.get(), s.fd));
    if (borrowed.get() < 0) {
      if (errno == EBADF) continue;  // closed meanwhile
      if (errno == ESRCH) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(errno)));
      return Borrow::NotAllowed;
    }
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (::getsockopt(borrowed.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(borrowed.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != kEstablished) {
      continue;
    }
    constexpr size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
    if (len < kNeeded) continue;  // a kernel without the two counters
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(borrowed.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    TcpConnectionCounters counters;
    if (peer.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      counters.peer = peer_text(AF_INET, &a->sin_addr, ntohs(a->sin_port));
    } else if (peer.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      counters.peer = peer_text(AF_INET6, &a->sin6_addr, ntohs(a->sin6_port));
    } else {
      continue;
    }
    counters.bytes_received = info.tcpi_bytes_received;
    counters.bytes_acked = info.tcpi_bytes_acked;
    found.push_back(std::move(counters));
  }
  out.insert(out.end(), found.begin(), found.end());
  return Borrow::Done;
}

std::string peer_of(const inet_diag_msg& msg) {
  return peer_text(msg.idiag_family, msg.id.idiag_dst, ntohs(msg.id.idiag_dport));
}

// One dump of `family`'s established TCP sockets; those in `inodes` are appended.
std::expected<void, std::string> dump_family(int family, const std::unordered_set<std::uint32_t>& inodes,
                                             std::vector<TcpConnectionCounters>& out) {
  const Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(errno)));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << kEstablished;
  request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(errno)));
  }

  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(errno)));
    }
    if (got == 0) return std::unexpected(std::string("Socket-Diagnose: keine Antwort"));
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(-err->error)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (inodes.find(msg->idiag_inode) == inodes.end()) continue;
      TcpConnectionCounters counters;
      counters.peer = peer_of(*msg);
      auto attr_len = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, attr_len);
           a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        // Older kernels send a shorter tcp_info; without the two counters the
        // connection is left out rather than shown as silent.
        constexpr size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
        if (RTA_PAYLOAD(a) < kNeeded) break;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
        counters.bytes_received = info.tcpi_bytes_received;
        counters.bytes_acked = info.tcpi_bytes_acked;
        out.push_back(std::move(counters));
        break;
      }
    }
  }
}

}  // namespace

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid) {
  return read_tcp_counters(pid, TcpCounterSource::Any);
}

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid,
                                                                                 TcpCounterSource source) {
  auto sockets = socket_fds(pid);
  if (!sockets) return std::unexpected(sockets.error());
  std::vector<TcpConnectionCounters> out;
  if (sockets->empty()) return out;
  if (source != TcpCounterSource::TableDump) {
    auto borrowed = read_borrowed(pid, *sockets, out);
    if (!borrowed) return std::unexpected(borrowed.error());
    if (*borrowed == Borrow::Done) return out;
  }
  std::unordered_set<std::uint32_t> inodes;
  for (const SocketFd& s : *sockets) inodes.insert(s.inode);
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_family(family, inodes, out); !dumped) return std::unexpected(dumped.error());
  }
  return out;
}

}  // namespace quorvel
