#pragma once
// Faults on the path to one TCP port, for tests and benchmarks inside a private network
// (private_network.h), where the loopback device carries every connection: nftables
// drops packets to and from the port (all of them: a black-hole; a share of them:
// loss), and an HTB class on the loopback device holds what goes to the port to a rate
// (a slow uplink). The fault lasts as long as the object; it is removed when destroyed.
// Needs nft (Debian's nftables) and tc (iproute2); this kernel has no netem.
#include <cstdint>
#include <expected>
#include <string>

namespace quorvel::test {

class NetFault {
 public:
  // Every packet to or from `port` dropped.
  static std::expected<NetFault, std::string> black_hole(int port);
  // `percent` of the packets to and of those from `port` dropped, at random.
  static std::expected<NetFault, std::string> loss(int port, int percent);
  // What goes to `port` sent at `bits_per_second` at most (queued, then dropped).
  static std::expected<NetFault, std::string> rate_limit(int port, std::uint64_t bits_per_second);

  NetFault(NetFault&& other) noexcept;
  NetFault& operator=(NetFault&& other) noexcept;
  NetFault(const NetFault&) = delete;
  NetFault& operator=(const NetFault&) = delete;
  ~NetFault();  // clear()
  void clear();

 private:
  enum class Kind { None, Nft, Tc };
  explicit NetFault(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::None;
};

}  // namespace quorvel::test
