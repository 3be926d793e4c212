#include "bridge/relay_meter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace quorvel {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Two readings of a counter that may wrap at 2^32 (see tcp_counters.h). A step of half
// the range or more is no step but a new connection to the same peer: it counts from 0.
std::uint64_t advance(std::uint64_t before, std::uint64_t now) {
  constexpr std::uint64_t kMask = 0xFFFF'FFFFULL;
  const std::uint64_t step = (now - before) & kMask;
  return step >= (kMask + 1) / 2 ? (now & kMask) : step;
}

std::int64_t whole_seconds(MeterClock::duration d) {
  return std::max<std::int64_t>(0, duration_cast<seconds>(d).count());
}

// "127.0.0.1:1935" / "[::1]:1935" for an address as getaddrinfo gives it.
std::string peer_text(const sockaddr* addr, int port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port);
  }
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
  return fmt::format("[{}]:{}", text.data(), port);
}

bool is_loopback_peer(std::string_view peer) { return peer.starts_with("127.") || peer.starts_with("[::1]:"); }

}  // namespace

std::string_view to_string(MeterState state) {
  switch (state) {
    case MeterState::Connecting: return "connecting";
    case MeterState::Flowing: return "flowing";
    case MeterState::Stalled: return "stalled";
    case MeterState::Unknown: return "unknown";
  }
  return "connecting";
}

Json to_json(const MeterReading& r) {
  Json j = Json::object();
  j["state"] = std::string(to_string(r.state));
  j["source_bps"] = r.source_bps;
  j["ingest_bps"] = r.ingest_bps;
  j["silent_s"] = r.silent_s;
  j["message"] = r.message;
  return j;
}

std::string format_rate(std::uint64_t bps) {
  // Rounded as shown: 999 600 bit/s reads "1,0 Mbit/s", not "1000 kbit/s".
  if (bps >= 999'500) {
    const std::uint64_t tenths = (bps + 50'000) / 100'000;
    return fmt::format("{},{} Mbit/s", tenths / 10, tenths % 10);
  }
  return fmt::format("{} kbit/s", (bps + 500) / 1000);
}

UrlEndpoint endpoint_of(std::string_view url) {
  UrlEndpoint out;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const std::string_view scheme = url.substr(0, scheme_end);
  out.port = scheme == "rtmps" ? 443 : 1935;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec == std::errc() && end == port_text.data() + port_text.size() && port > 0 && port < 65536) out.port = port;
  }
  return out;
}

LocalServer LocalServer::of_url(std::string_view local_rtmp) {
  const UrlEndpoint server = endpoint_of(local_rtmp);
  std::set<std::string> peers;
  if (!server.host.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(server.host.c_str(), nullptr, &hints, &found) == 0) {
      for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) peers.insert(peer_text(a->ai_addr, server.port));
      }
      ::freeaddrinfo(found);
    }
  }
  return LocalServer(std::move(peers), server.port);
}

bool LocalServer::is(std::string_view peer) const {
  if (!peers_.empty()) return peers_.contains(std::string(peer));
  return port_ != 0 && is_loopback_peer(peer) && peer.ends_with(fmt::format(":{}", port_));
}

RelayMeter::RelayMeter(MeterClock::time_point started, LocalServer local)
    : started_(started), local_(std::move(local)) {
  totals_.push_back({started, 0, 0});
}

void RelayMeter::add(MeterClock::time_point at, const std::vector<TcpConnectionCounters>& connections) {
  Total total = totals_.back();
  total.at = at;
  std::map<std::string, std::uint64_t> received;
  std::map<std::string, std::uint64_t> acked;
  std::map<std::string, int> seen;
  for (const auto& c : connections) {
    // Two connections to one peer are told apart by their order.
    const std::string key = fmt::format("{}#{}", c.peer, seen[c.peer]++);
    if (local_.is(c.peer)) {
      const auto before = last_received_.find(key);
      total.source += advance(before == last_received_.end() ? 0 : before->second, c.bytes_received);
      received[key] = c.bytes_received;
    } else {
      const auto before = last_acked_.find(key);
      total.ingest += advance(before == last_acked_.end() ? 0 : before->second, c.bytes_acked);
      acked[key] = c.bytes_acked;
    }
  }
  // A connection gone from the list is forgotten; should it come back, it counts anew.
  last_received_ = std::move(received);
  last_acked_ = std::move(acked);
  if (total.ingest != totals_.back().ingest) {
    acked_ = true;
    last_ack_at_ = at;
  }
  totals_.push_back(total);
  while (totals_.size() > kMeterSamplesPerEvent + 1) totals_.pop_front();
}

MeterReading RelayMeter::reading(MeterClock::time_point now) const {
  MeterReading r;
  const Total& last = totals_.back();
  const Total& first = totals_.front();
  const auto span = duration_cast<std::chrono::microseconds>(last.at - first.at).count();
  if (span > 0) {
    r.source_bps = (last.source - first.source) * 8 * 1'000'000 / static_cast<std::uint64_t>(span);
    r.ingest_bps = (last.ingest - first.ingest) * 8 * 1'000'000 / static_cast<std::uint64_t>(span);
  }
  if (!acked_) {
    const auto silent = now - started_;
    if (silent < kMeterConnectingFor) {
      r.state = MeterState::Connecting;
      r.silent_s = whole_seconds(silent);
      r.message = "Verbinde mit dem Ingest …";
      return r;
    }
    r.state = MeterState::Stalled;
    r.silent_s = whole_seconds(silent);
  } else if (now - last_ack_at_ < kMeterSilentAfter) {
    r.state = MeterState::Flowing;
    r.silent_s = 0;
    r.message = fmt::format("OBS {} → Ingest {}", format_rate(r.source_bps), format_rate(r.ingest_bps));
    return r;
  } else {
    r.state = MeterState::Stalled;
    r.silent_s = whole_seconds(now - last_ack_at_);
  }
  r.message = fmt::format("Keine Daten beim Ingest seit {} s", r.silent_s);
  return r;
}

bool RelayMeter::stalled(MeterClock::time_point now) const {
  if (now - started_ < kRelayStallAfter) return false;
  return now - (acked_ ? last_ack_at_ : started_) >= kRelayStallAfter;
}

bool RelayMeter::acked_within(MeterClock::time_point now, MeterClock::duration span) const {
  return acked_ && now - last_ack_at_ <= span;
}

}  // namespace quorvel
