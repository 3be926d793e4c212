// macOS's list of TCP control blocks (sysctl net.inet.tcp.pcblist_n) as the walker takes
// it apart: the kernel's bytes, any of them. The walk stays inside the list, gives at
// most one connection per six records (of at least 32 bytes each, padded) and the same
// answer twice.
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "platform/tcp_pcblist.h"

using namespace quorvel;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> list(reinterpret_cast<const char*>(data), size);
  const auto found = pcblist::tcp_connections(list);
  require(found.size() <= size / (6 * 32), "more connections than the list has records for");
  require(found.size() == pcblist::tcp_connections(list).size(), "two walks of one list disagree");
  for (const auto& [ends, connection] : found) {
    (void)ends;
    (void)connection;
  }
  return 0;
}
