#pragma once
// Linux only: read_tcp_counters with the way of reading chosen (tests of both ways).
#include "platform/tcp_counters.h"

namespace quorvel {

enum class TcpCounterSource {
  Any,        // the process's sockets borrowed when allowed, else the table dump
  TableDump,  // always the socket diagnostics dump (NETLINK_SOCK_DIAG)
};

std::expected<std::vector<TcpConnectionCounters>, std::string> read_tcp_counters(pid_t pid,
                                                                                 TcpCounterSource source);

}  // namespace quorvel
