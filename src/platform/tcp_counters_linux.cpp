#include "platform/tcp_counters_linux.h"

// Linux: the process's sockets from /proc/<pid>/fd. Each is borrowed for a moment
// (pidfd_getfd, allowed for our own children) and asked for its tcp_info and ends: a
// few system calls per socket. Where borrowing is not allowed (another user's process,
// a kernel before 5.6, a sandbox), one dump of the TCP sockets per address family over
// NETLINK_SOCK_DIAG finds them by inode instead; that dump walks the kernel's whole
// connection table, about 2.7 ms of CPU on a machine with 262144 hash buckets, where
// borrowing costs some microseconds.
//
// A process is named by a pidfd: a pid read from /proc is only trusted while the
// process the pidfd holds is still there (not reaped), since until then the number
// cannot have gone to another process.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/proc_fds_linux.h"
#include "platform/proc_stat_linux.h"

namespace quorvel {

namespace {

// The kernel's TCP state numbers (glibc's <netinet/tcp.h> would clash with <linux/tcp.h>).
constexpr unsigned kEstablished = 1;
constexpr unsigned kSynSent = 2;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<TcpState> state_of(unsigned kernel_state) {
  if (kernel_state == kEstablished) return TcpState::Established;
  if (kernel_state == kSynSent) return TcpState::Connecting;
  return std::nullopt;
}

struct InfoCounts {
  unsigned state = 0;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  std::optional<std::uint32_t> peer_window;
};

// The fields of a tcp_info of `bytes`' length; nothing from an older kernel's shorter
// one that lacks the two counters (the connection is then left out, not shown silent).
std::optional<InfoCounts> counts_of(std::span<const unsigned char> bytes) {
  constexpr size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
  if (bytes.size() < kNeeded) return std::nullopt;
  tcp_info info{};
  std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
  constexpr size_t kWithWindow = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(tcp_info::tcpi_snd_wnd);
  return InfoCounts{info.tcpi_state, info.tcpi_bytes_acked, info.tcpi_bytes_received,
                    bytes.size() >= kWithWindow ? std::optional<std::uint32_t>(info.tcpi_snd_wnd) : std::nullopt};
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_getfd_of(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0U)); }
// Not reaped yet (running or a zombie): its pid is still its own.
bool holds(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) == 0; }

std::string gone(pid_t pid, int err) { return fmt::format("Sockets von Prozess {}: {}", pid, os_error(err)); }

// The process group of `pid`.
std::optional<pid_t> group_of(pid_t pid) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->pgrp;
}

// A process being read and the pidfd that names it.
struct Member {
  pid_t pid;
  int pidfd;
};

enum class Borrow { Done, NotAllowed };

// Reads the sockets through borrowed descriptors; NotAllowed when the system refuses
// the borrowing itself (then nothing has been appended).
std::expected<Borrow, std::string> read_borrowed(const Member& m, const std::vector<SocketFd>& sockets,
                                                 std::vector<TcpConnectionCounters>& out) {
  std::vector<TcpConnectionCounters> found;
  for (const SocketFd& s : sockets) {
    // Close-on-exec by the kernel's rule, and closed at once: the process's own close
    // of the socket must not wait for us.
    const Fd borrowed(pidfd_getfd_of(m.pidfd, s.fd));
    if (borrowed.get() < 0) {
      if (errno == EBADF) continue;  // closed meanwhile
      if (errno == ESRCH) return std::unexpected(gone(m.pid, errno));
      return Borrow::NotAllowed;
    }
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (::getsockopt(borrowed.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
      continue;
    }
    std::array<unsigned char, sizeof(tcp_info)> info{};
    len = static_cast<socklen_t>(info.size());
    if (::getsockopt(borrowed.get(), IPPROTO_TCP, TCP_INFO, info.data(), &len) != 0) continue;
    const auto counts = counts_of(std::span(info).first(std::min<size_t>(len, info.size())));
    if (!counts) continue;
    const auto state = state_of(counts->state);
    if (!state) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(borrowed.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // A connecting socket has a peer as well (the address it connects to).
    if (::getpeername(borrowed.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 &&
        *state == TcpState::Established) {
      continue;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    if (peer.ss_family != local.ss_family) continue;
    found.push_back({.peer = endpoint_text(reinterpret_cast<const sockaddr&>(peer)),
                     .bytes_received = counts->received,
                     .bytes_acked = counts->acked,
                     .local = endpoint_text(reinterpret_cast<const sockaddr&>(local)),
                     .state = *state,
                     .peer_window = counts->peer_window});
  }
  out.insert(out.end(), found.begin(), found.end());
  return Borrow::Done;
}

// One dump of `family`'s TCP sockets in `states`; those `match` keeps are appended.
std::expected<void, std::string> dump_family(int family, std::uint32_t states, const SockDiagMatch& match,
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
  request.body.idiag_states = states;
  request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(errno)));
  }
  std::vector<unsigned char> buffer(32 * 1024);
  for (;;) {
    const ssize_t got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(errno)));
    }
    if (got == 0) return std::unexpected(std::string("Socket-Diagnose: keine Antwort"));
    auto step = parse_sock_diag(std::span(buffer).first(static_cast<size_t>(got)), match, out);
    if (!step) return std::unexpected(step.error());
    if (*step == SockDiagStep::Done) return {};
  }
}

std::expected<std::vector<TcpConnectionCounters>, std::string> dump_by_inode(
    const std::unordered_set<std::uint32_t>& inodes) {
  std::vector<TcpConnectionCounters> out;
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_family(family, (1U << kEstablished) | (1U << kSynSent), {.inodes = &inodes}, out);
        !dumped) {
      return std::unexpected(dumped.error());
    }
  }
  return out;
}

// The sockets of the processes in `members`, each socket once.
std::expected<std::vector<TcpConnectionCounters>, std::string> read_members(const std::vector<Member>& members,
                                                                            TcpCounterSource source,
                                                                            TcpCounterSource* used) {
  std::vector<std::pair<const Member*, std::vector<SocketFd>>> listed;
  std::unordered_set<std::uint32_t> inodes;
  for (const Member& m : members) {
    auto sockets = socket_fds(m.pid);
    if (!sockets) {
      if (&m == &members.front()) return std::unexpected(sockets.error());
      continue;  // a member that ended meanwhile
    }
    // Listed while the pidfd's process was still there: the list was its own.
    if (!holds(m.pidfd)) {
      if (&m == &members.front()) return std::unexpected(gone(m.pid, ESRCH));
      continue;
    }
    std::vector<SocketFd> own;
    for (const SocketFd& s : *sockets) {
      if (inodes.insert(s.inode).second) own.push_back(s);  // a socket two of them share counts once
    }
    listed.emplace_back(&m, std::move(own));
  }
  std::vector<TcpConnectionCounters> out;
  if (inodes.empty()) {
    if (used != nullptr) *used = source == TcpCounterSource::TableDump ? source : TcpCounterSource::Borrowed;
    return out;
  }
  if (source != TcpCounterSource::TableDump) {
    bool allowed = true;
    for (const auto& [member, sockets] : listed) {
      auto borrowed = read_borrowed(*member, sockets, out);
      if (!borrowed) {
        if (member == &members.front()) return std::unexpected(borrowed.error());
        continue;
      }
      if (*borrowed == Borrow::NotAllowed) {
        allowed = false;
        break;
      }
    }
    if (allowed) {
      if (used != nullptr) *used = TcpCounterSource::Borrowed;
      return out;
    }
    if (source == TcpCounterSource::Borrowed) {
      return std::unexpected(fmt::format("Sockets von Prozess {}: Ausleihen nicht erlaubt", members.front().pid));
    }
    out.clear();
  }
  if (used != nullptr) *used = TcpCounterSource::TableDump;
  return dump_by_inode(inodes);
}

}  // namespace

std::expected<SockDiagStep, std::string> parse_sock_diag(std::span<const unsigned char> datagram,
                                                         const SockDiagMatch& match,
                                                         std::vector<TcpConnectionCounters>& out) {
  size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, datagram.data() + at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() - at) break;
    const auto body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_DONE) return SockDiagStep::Done;
    if (header.nlmsg_type == NLMSG_ERROR) {
      int err = 0;
      if (body.size() >= sizeof err) std::memcpy(&err, body.data(), sizeof err);
      if (err == 0) return SockDiagStep::Done;  // an acknowledgement: nothing follows
      const int code = err == INT_MIN ? EIO : (err < 0 ? -err : err);
      return std::unexpected(fmt::format("Socket-Diagnose: {}", os_error(code)));
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
      inet_diag_msg msg{};
      std::memcpy(&msg, body.data(), sizeof msg);
      const auto state = state_of(msg.idiag_state);
      const bool family = msg.idiag_family == AF_INET || msg.idiag_family == AF_INET6;
      const bool wanted = (match.inodes == nullptr || match.inodes->contains(msg.idiag_inode)) &&
                          (match.local_port == 0 || ntohs(msg.id.idiag_sport) == match.local_port);
      // The attributes that follow the message: tcp_info among them.
      size_t attr = NLMSG_ALIGN(sizeof msg);
      while (state && family && wanted && attr < body.size() && body.size() - attr >= sizeof(rtattr)) {
        rtattr a{};
        std::memcpy(&a, body.data() + attr, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > body.size() - attr) break;
        if (a.rta_type == INET_DIAG_INFO) {
          const auto counts = counts_of(body.subspan(attr + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
          if (!counts) break;
          const bool v4 = msg.idiag_family == AF_INET;
          std::array<unsigned char, 16> local{};
          std::array<unsigned char, 16> peer{};
          std::memcpy(local.data() + (v4 ? 12 : 0), msg.id.idiag_src, v4 ? 4 : 16);
          std::memcpy(peer.data() + (v4 ? 12 : 0), msg.id.idiag_dst, v4 ? 4 : 16);
          out.push_back({.peer = endpoint_text(v4, peer, ntohs(msg.id.idiag_dport)),
                         .bytes_received = counts->received,
                         .bytes_acked = counts->acked,
                         .local = endpoint_text(v4, local, ntohs(msg.id.idiag_sport)),
                         .state = *state,
                         .peer_window = counts->peer_window});
          break;
        }
        attr += RTA_ALIGN(a.rta_len);
      }
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > datagram.size() - at) break;
    at += step;
  }
  return SockDiagStep::More;
}

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid) {
  return read_tcp_counters(pid, TcpCounterSource::Any);
}

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid, TcpCounterSource source,
                                                                                 TcpCounterSource* used) {
  const Fd pidfd(pidfd_open_of(pid));
  if (pidfd.get() < 0) return std::unexpected(gone(pid, errno));
  return read_members({Member{pid, pidfd.get()}}, source, used);
}

struct ProcessGroupTcp::Identity {
  Fd pidfd;
  // The other members found by the last scan of /proc (about 15 µs a process), which
  // runs while none of the group's sockets has been seen yet (a wrapper forks ffmpeg
  // after its start) and then every kRescanEvery; in between, the members found are
  // checked (their pidfd and group) and read.
  struct Cache {
    std::mutex mutex;
    std::vector<std::pair<pid_t, Fd>> members;
    std::chrono::steady_clock::time_point scanned{};
    bool found = false;
  };
  std::unique_ptr<Cache> cache = std::make_unique<Cache>();
  static constexpr std::chrono::seconds kRescanEvery{5};
};

std::expected<ProcessGroupTcp, std::string> ProcessGroupTcp::of_leader(pid_t leader) {
  Fd pidfd(pidfd_open_of(leader));
  if (pidfd.get() < 0) return std::unexpected(gone(leader, errno));
  auto identity = std::make_shared<Identity>();
  identity->pidfd = std::move(pidfd);
  return ProcessGroupTcp(leader, std::move(identity));
}

namespace {

// The processes of the group `leader` leads, the leader first, each with a pidfd that
// is checked to name a member. A leader that leads no group is read alone.
std::expected<std::vector<Fd>, std::string> members_of(pid_t leader, int leader_pidfd, std::vector<Member>& members) {
  std::vector<Fd> opened;
  if (!holds(leader_pidfd)) return std::unexpected(gone(leader, ESRCH));
  members.push_back({leader, leader_pidfd});
  if (group_of(leader) != leader) return opened;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid == leader) continue;
    if (group_of(pid) != leader) continue;
    Fd pidfd(pidfd_open_of(pid));
    if (pidfd.get() < 0) continue;  // ended meanwhile
    // Still in the group with the pidfd's process still there: that process is a member.
    if (group_of(pid) != leader || !holds(pidfd.get())) continue;
    members.push_back({pid, pidfd.get()});
    opened.push_back(std::move(pidfd));
  }
  return opened;
}

}  // namespace

std::expected<std::vector<TcpConnectionCounters>, std::string> ProcessGroupTcp::read() const {
  auto& cache = *identity_->cache;
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::vector<Member> members;
  if (!cache.found || now - cache.scanned >= Identity::kRescanEvery) {
    auto opened = members_of(leader_, identity_->pidfd.get(), members);
    if (!opened) return std::unexpected(opened.error());
    cache.members.clear();
    for (size_t i = 1; i < members.size(); ++i) cache.members.emplace_back(members[i].pid, std::move((*opened)[i - 1]));
    cache.scanned = now;
  } else {
    if (!holds(identity_->pidfd.get())) return std::unexpected(gone(leader_, ESRCH));
    members.push_back({leader_, identity_->pidfd.get()});
    std::erase_if(cache.members, [&](const auto& m) { return group_of(m.first) != leader_ || !holds(m.second.get()); });
    for (const auto& [pid, pidfd] : cache.members) members.push_back({pid, pidfd.get()});
  }
  auto read = read_members(members, TcpCounterSource::Any, nullptr);
  cache.found = read.has_value() && !read->empty();
  return read;
}

bool ProcessGroupTcp::reset_on_close() const {
  std::vector<Member> members;
  auto opened = members_of(leader_, identity_->pidfd.get(), members);
  if (!opened) return false;
  bool all = true;
  for (const Member& m : members) {
    auto sockets = socket_fds(m.pid);
    if (!sockets || !holds(m.pidfd)) continue;
    for (const SocketFd& s : *sockets) {
      const Fd borrowed(pidfd_getfd_of(m.pidfd, s.fd));
      if (borrowed.get() < 0) {
        all = all && errno == EBADF;
        continue;
      }
      int protocol = 0;
      socklen_t len = sizeof protocol;
      if (::getsockopt(borrowed.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
        continue;
      }
      // On the socket itself, shared with the process: its close (the kill) then sends
      // a reset and drops what is still queued.
      const linger reset{.l_onoff = 1, .l_linger = 0};
      all = ::setsockopt(borrowed.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0 && all;
    }
  }
  return all;
}

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_connections_on_port(std::uint16_t port) {
  std::vector<TcpConnectionCounters> out;
  if (port == 0) return out;
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_family(family, 1U << kEstablished, {.local_port = port}, out); !dumped) {
      return std::unexpected(dumped.error());
    }
  }
  return out;
}

}  // namespace quorvel
