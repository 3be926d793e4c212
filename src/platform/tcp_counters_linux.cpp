#include "platform/tcp_counters.h"

// Linux: the process's socket inodes from /proc/<pid>/fd, then one dump of the
// established TCP sockets per address family over NETLINK_SOCK_DIAG with tcp_info
// attached; the sockets whose inode the process holds are its connections.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

std::expected<std::unordered_set<std::uint32_t>, std::string> socket_inodes(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(ec.value())));
  std::unordered_set<std::uint32_t> inodes;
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
    if (inode != 0) inodes.insert(inode);
  }
  if (ec) return std::unexpected(fmt::format("Sockets von Prozess {}: {}", pid, os_error(ec.value())));
  return inodes;
}

std::string peer_of(const inet_diag_msg& msg) {
  const unsigned port = ntohs(msg.id.idiag_dport);
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (msg.idiag_family == AF_INET) {
    ::inet_ntop(AF_INET, msg.id.idiag_dst, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  in6_addr addr{};
  std::memcpy(&addr, msg.id.idiag_dst, sizeof addr);
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    // An IPv6 socket talking IPv4: named as the IPv4 peer it is.
    ::inet_ntop(AF_INET, &addr.s6_addr[12], text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  ::inet_ntop(AF_INET6, &addr, text.data(), text.size());
  return fmt::format("[{}]:{}", text.data(), port);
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
  auto inodes = socket_inodes(pid);
  if (!inodes) return std::unexpected(inodes.error());
  std::vector<TcpConnectionCounters> out;
  if (inodes->empty()) return out;
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_family(family, *inodes, out); !dumped) return std::unexpected(dumped.error());
  }
  return out;
}

}  // namespace quorvel
