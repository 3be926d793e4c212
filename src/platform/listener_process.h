#pragma once
// Which program listens on a local TCP port: the local RTMP check names the server that
// answered (the application's own, or another program that holds port 1935).
//   Linux: the listening sockets of /proc/net/tcp and tcp6, their owner found through
//          /proc/<pid>/fd (only processes this user may read).
//   macOS: every process proc_listpids names, its TCP sockets through proc_pidfdinfo
//          (only processes this user may read), the one in LISTEN on the port.
#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvel {

struct ListenerProcess {
  pid_t pid = 0;
  std::string name;        // the program's short name ("nginx", "mediamtx")
  bool child_of_us = false;  // started by this process
};

// The process that listens on `port` (any local address), if it can be found.
std::optional<ListenerProcess> listener_on_port(int port);

}  // namespace quorvel
