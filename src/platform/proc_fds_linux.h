#pragma once
// Linux only: the sockets among a process's open descriptors, as /proc/<pid>/fd lists
// them ("socket:[inode]"). The relay meter borrows them by number; the listener lookup
// finds which process holds a listening socket by its inode.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvel {

struct SocketFd {
  int fd;
  std::uint32_t inode;
};

// The error (German, for the log) when the list cannot be read: the process has ended,
// or it is another user's.
std::expected<std::vector<SocketFd>, std::string> socket_fds(pid_t pid);

}  // namespace quorvel
