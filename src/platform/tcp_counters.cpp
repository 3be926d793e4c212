/*
 * Turns socket addresses into text for display and takes such text apart again. Between the two
 * overloads an address travels as 16 bytes, an IPv4 one in the last four, so one function does the
 * formatting.
 */
#include "platform/tcp_counters.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quorvel {

std::string endpoint_text(bool ipv4, std::span<const unsigned char, 16> address, std::uint16_t port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv6 socket talking IPv4 is named as the IPv4 end it is.
  if (ipv4 || std::equal(kMapped.begin(), kMapped.end(), address.begin())) {
    ::inet_ntop(AF_INET, address.data() + 12, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  ::inet_ntop(AF_INET6, address.data(), text.data(), text.size());
  // Brackets keep the address's own colons apart from the port's.
  return fmt::format("[{}]:{}", text.data(), port);
}

std::string endpoint_text(const sockaddr& address) {
  std::array<unsigned char, 16> bytes{};
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
    // The flag makes the zero bytes in front irrelevant; ntohs is needed because ports are stored
    // in network order.
    return endpoint_text(true, bytes, ntohs(v4.sin_port));
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return endpoint_text(false, bytes, ntohs(v6.sin6_port));
  }
  return "";
}

std::optional<PeerParts> split_peer(std::string_view peer) {
  // The last colon, as IPv6 has more: "[::1]:1935" gives "::1" and 1935.
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = peer.substr(0, colon);
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  PeerParts parts{std::string(address), 0};
  const std::string_view port = peer.substr(colon + 1);
  // An empty port fails here too.
  if (std::from_chars(port.data(), port.data() + port.size(), parts.port).ec != std::errc()) return std::nullopt;
  return parts;
}

}  // namespace quorvel
