/*
 * Finds the process behind a listening TCP port in two steps joined by socket inodes. The IPv4 and
 * IPv6 tables under /proc/net first give the inodes listening on the port, gathered into one set.
 * The numeric entries of /proc are then walked until a process holding one of those inodes turns
 * out to be a direct child of this one.
 */
#include "platform/listener_process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/proc_fds_linux.h"
#include "platform/proc_stat_linux.h"

namespace quorvel {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in /proc/net/tcp

// The inodes of the sockets listening on `port` in one /proc/net table.
void listening_inodes(const char* table, int port, std::set<std::uint32_t>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint32_t inode = 0;
    // The queue pair and the timer pair are each joined by a colon and so read as one token, which
    // makes the inode the tenth field.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    int local_port = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    // The port is hexadecimal after the last colon: "0100007F:078F" gives 0x078F, which is 1935.
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc()) continue;
    if (local_port == port && inode != 0) inodes.insert(inode);
  }
}

}  // namespace

std::optional<ListenerProcess> listener_on_port(int port) {
  std::set<std::uint32_t> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<ListenerProcess> found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    // Entries such as "self" or "net" don't start with a number and are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    const auto sockets = socket_fds(pid);  // an error: another user's process, or gone
    if (!sockets || std::ranges::none_of(*sockets, [&](const SocketFd& s) { return inodes.contains(s.inode); })) {
      continue;
    }
    ListenerProcess listener;
    listener.pid = pid;
    std::ifstream comm("/proc/" + std::string(name) + "/comm");
    std::getline(comm, listener.name);
    const std::optional<ProcStat> stat = read_proc_stat(pid);
    listener.child_of_us = stat && stat->ppid == ::getpid();
    // Without a child among the holders, the last match in directory order remains the answer.
    found = listener;
    // nginx's master and its worker share the socket: the one we started is the answer.
    if (listener.child_of_us) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace quorvel
