// One datagram of the Linux kernel's socket diagnostics answer (NETLINK_SOCK_DIAG), any
// bytes, as the meter's reader parses it: every socket it gives has two numeric ends, at
// most one per message that has room for a header, a diag message and a tcp_info
// attribute; a filter on the local port keeps exactly those of the unfiltered answer
// with that port, in order; and the answer's kind is the same either way.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/tcp_counters_linux.h"

using namespace quorvel;
using fuzz::require;

namespace {

// "a.b.c.d:port" or "[v6]:port" with a port of at most five digits.
int port_of(std::string_view end) {
  const size_t colon = end.rfind(':');
  require(colon != std::string_view::npos && colon + 1 < end.size() && end.size() - colon - 1 <= 5,
          "an end without a port");
  int port = 0;
  for (const char c : end.substr(colon + 1)) {
    require(c >= '0' && c <= '9', "a port that is no number");
    port = port * 10 + (c - '0');
  }
  require(port <= 65535, "a port beyond 65535");
  require(end.front() != '[' || end[colon - 1] == ']', "an IPv6 end without its brackets");
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> datagram(data, size);
  std::vector<TcpConnectionCounters> all;
  const auto step = parse_sock_diag(datagram, {}, all);
  const size_t smallest = NLMSG_HDRLEN + sizeof(inet_diag_msg) + 4;
  require(all.size() <= size / smallest, "more sockets than the datagram has room for");
  for (const auto& c : all) {
    port_of(c.local);
    port_of(c.peer);
  }
  constexpr std::uint16_t kPort = 1935;
  std::vector<TcpConnectionCounters> filtered;
  const auto step_filtered = parse_sock_diag(datagram, {.local_port = kPort}, filtered);
  require(step.has_value() == step_filtered.has_value() && (!step || *step == *step_filtered),
          "a filter changed the answer's kind");
  std::vector<std::string> expected;
  for (const auto& c : all) {
    if (port_of(c.local) == kPort) expected.push_back(c.local + "|" + c.peer);
  }
  std::vector<std::string> got;
  for (const auto& c : filtered) got.push_back(c.local + "|" + c.peer);
  require(got == expected, "the port filter kept other sockets than those on its port");
  return 0;
}
