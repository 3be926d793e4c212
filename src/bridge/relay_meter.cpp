/*
 * Judges a relay from TCP counters alone: how much the source delivered, how much the ingest
 * acknowledged, and how far the second trails the first. add() sorts the connections of a reading
 * into source and ingest through PeerMatch, adds the counter steps to running totals and keeps a
 * short row of samples; reading(), stalled() and stuck_connecting() then only evaluate what it
 * stored. URL hosts, the machine's own addresses and peers are brought to one spelling first,
 * because matching compares text. RelayMeter takes no lock, so callers on several threads must
 * hold their own around each call.
 */
#include "bridge/relay_meter.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quorvel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The step between two readings of a counter that may wrap at 2^32 (see
// tcp_counters.h). A counter that went back is no progress.
std::uint64_t advance(std::uint64_t before, std::uint64_t now) {
  constexpr std::uint64_t kMask = 0xFFFF'FFFFULL;
  const std::uint64_t step = (now - before) & kMask;
  // A step of 2^31 or more is taken for a counter that went back: 100 to 50 gives 4294967246 and
  // so 0, while 4294967290 to 10 is a wrap and gives 16. Readings must therefore be less than 2
  // GiB apart.
  return step >= (kMask + 1) / 2 ? 0 : step;
}

// Rounded: samples a second apart are 0.99 or 1.01 s apart by the clock, and the first
// silent reading must not say "seit 0 s".
std::int64_t whole_seconds(MeterClock::duration d) {
  // Adding 500 ms before the division rounds to the nearest second: 990 ms gives 1, 400 ms gives
  // 0. A negative span gives 0.
  return std::max<std::int64_t>(0, (duration_cast<milliseconds>(d).count() + 500) / 1000);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address as endpoint_text writes it (an IPv4-mapped one as IPv4), or nothing.
std::optional<std::string> canonical_address(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  // The IPv4 bytes go into the last four of the sixteen. The port 1 is only there to complete the
  // text that split_peer takes apart again; the way through endpoint_text ensures the same
  // spelling as the peers have.
  if (::inet_pton(AF_INET, s.c_str(), bytes.data() + 12) == 1) return split_peer(endpoint_text(true, bytes, 1))->address;
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return split_peer(endpoint_text(false, bytes, 1))->address;
  return std::nullopt;
}

bool is_loopback(std::string_view address) { return address.starts_with("127.") || address == "::1"; }

// The whole-number percentage of `part` in `whole` (100 when nothing was sent).
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 100 : part * 100 / whole; }

std::uint64_t bits_per_second(std::uint64_t bytes, MeterClock::duration span) {
  const auto us = duration_cast<std::chrono::microseconds>(span).count();
  // An empty span gives 0 instead of a division by zero. 750000 bytes in 2 s give 3000000 bit/s.
  return us <= 0 ? 0 : bytes * 8 * 1'000'000 / static_cast<std::uint64_t>(us);
}

}  // namespace

std::string_view to_string(MeterState state) {
  switch (state) {
    case MeterState::Connecting: return "connecting";
    case MeterState::Flowing: return "flowing";
    case MeterState::Lagging: return "lagging";
    case MeterState::Stalled: return "stalled";
    case MeterState::Unknown: return "unknown";
  }
  return "unknown";
}

Json to_json(const MeterReading& r) {
  Json j = Json::object();
  j["state"] = std::string(to_string(r.state));
  j["source_bps"] = r.source_bps;
  j["ingest_bps"] = r.ingest_bps;
  j["silent_s"] = r.silent_s;
  j["lag_s"] = std::round(r.lag_s * 10) / 10;
  j["source"] = r.source == SourceFigure::Server ? "server" : "forwarder";
  j["message"] = r.message;
  return j;
}

std::string format_rate(std::uint64_t bps) {
  // Rounded as shown: 999 600 bit/s reads "1,0 Mbit/s", not "1000 kbit/s".
  if (bps >= 999'500) {
    // Integer tenths, rounded: 2345678 bit/s becomes 23 and reads "2,3 Mbit/s". The branch starts
    // at 999500 because from there the kbit/s form would round up to 1000.
    const std::uint64_t tenths = (bps + 50'000) / 100'000;
    return fmt::format("{},{} Mbit/s", tenths / 10, tenths % 10);
  }
  return fmt::format("{} kbit/s", (bps + 500) / 1000);
}

UrlEndpoint endpoint_of(std::string_view url) {
  UrlEndpoint out;
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag accepts schemes this libcurl has no support for, so an RTMP URL can be split even by
  // a build without RTMP. A URL that cannot be parsed returns the untouched UrlEndpoint.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return out;
  }
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value != nullptr) text = value;
    // The string belongs to the caller once curl_url_get succeeds, so it is copied first and then
    // freed; curl_free accepts the null left by a missing part.
    curl_free(value);
    return text;
  };
  std::string host = part(CURLUPART_HOST);
  // inet_pton takes no brackets, so "[::1]" must become "::1" before it can be recognised as an
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%eth0") is no part of the address the counters show.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  out.host = lower(host);  // names are case-insensitive
  out.port = lower(part(CURLUPART_SCHEME)) == "rtmps" ? 443 : 1935;
  const std::string port = part(CURLUPART_PORT);
  int value = 0;
  if (!port.empty() && std::from_chars(port.data(), port.data() + port.size(), value).ec == std::errc()) {
    out.port = value;
  }
  return out;
}

ThisMachine ThisMachine::read() {
  ThisMachine m;
  std::array<char, 256> name{};
  // One byte less than the buffer is offered, so the last zero stays as terminator even if a long
  // name is cut off.
  if (::gethostname(name.data(), name.size() - 1) == 0) m.host_name = lower(name.data());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null pointer here.
      if (a->ifa_addr == nullptr) continue;
      std::array<unsigned char, 16> bytes{};
      if (a->ifa_addr->sa_family == AF_INET) {
        std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        m.addresses.insert(split_peer(endpoint_text(true, bytes, 1))->address);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        m.addresses.insert(split_peer(endpoint_text(false, bytes, 1))->address);
      }
    }
    ::freeifaddrs(list);
  }
  return m;
}

PeerMatch PeerMatch::of_url(std::string_view url, const ThisMachine& machine) {
  const UrlEndpoint e = endpoint_of(url);
  PeerMatch m;
  if (e.host.empty()) return m;
  m.port_ = e.port;
  const std::string host = lower(e.host);
  const std::optional<std::string> literal = canonical_address(host);
  const bool unspecified = literal == "0.0.0.0" || literal == "::";
  // With the host name "studio.lan", the hosts "studio.lan", "studio.lan.local" and "studio" count
  // as this machine. An empty host name, left by a failed gethostname, is kept out of the
  // comparison.
  const bool local_name = host == "localhost" || host.ends_with(".localhost") ||
                          (!machine.host_name.empty() &&
                           (host == machine.host_name || host == machine.host_name + ".local" ||
                            host == machine.host_name.substr(0, machine.host_name.find('.'))));
  // A URL that means this machine may show up under loopback or under any of its interface
  // addresses, so all of them are kept instead of the one written. A foreign host name reaches
  // neither branch: without resolving it, only its port is set.
  if (unspecified || local_name || (literal && machine.addresses.contains(*literal))) {
    m.kind_ = Kind::ThisMachine;
    m.own_ = machine.addresses;
  } else if (literal) {
    m.kind_ = Kind::Address;
    m.address_ = *literal;
  }
  return m;
}

bool PeerMatch::matches(std::string_view peer) const {
  const auto parts = split_peer(peer);
  if (!parts) return false;
  // Port 0 stands for any port. A peer text that cannot be split has already been refused,
  // whatever the kind.
  if (port_ != 0 && parts->port != port_) return false;
  switch (kind_) {
    case Kind::Any: return true;
    case Kind::Address: return parts->address == address_;
    case Kind::ThisMachine: return is_loopback(parts->address) || own_.contains(parts->address);
  }
  return false;
}

RelayMeter::RelayMeter(MeterClock::time_point started, PeerMatch local, PeerMatch ingest)
    : started_(started), local_(std::move(local)), ingest_(std::move(ingest)) {
  total_.at = started;
}

// Takes one reading of both sides; calls must come in time order. A reading without usable
// forwarder connections returns early and leaves totals and samples untouched, so the next good
// one covers the gap with its counter steps. A failed server reading is no reason to return: the
// sample is merely marked as without a publisher, and figure() falls back to the forwarder's own
// counters.
void RelayMeter::add(MeterClock::time_point at,
                     const std::expected<std::vector<TcpConnectionCounters>, std::string>& forwarder,
                     const std::expected<std::vector<TcpConnectionCounters>, std::string>& server) {
  last_was_sample_ = false;
  if (!forwarder) {
    blind_reason_ = forwarder.error();
    return;
  }
  enum class Role { None, Source, Ingest };
  std::vector<std::pair<const TcpConnectionCounters*, Role>> roles;
  bool any = false;
  for (const auto& c : *forwarder) {
    const bool local = local_.matches(c.peer);
    const bool ingest = ingest_.matches(c.peer);
    if (!local && !ingest) continue;
    // Where both ends match, the direction tells: the stream comes in from the server
    // and goes out to the ingest.
    const Role role = local && ingest ? (c.bytes_acked > c.bytes_received ? Role::Ingest : Role::Source)
                      : local         ? Role::Source
                                      : Role::Ingest;
    // Missing counters on the ingest side would look like an ingest that takes nothing, so the
    // whole reading is given up. An unmeasured source connection is only skipped further down.
    if (c.state == TcpState::Unmeasured && role == Role::Ingest) {
      blind_reason_ = fmt::format("Verbindung zu {} ohne Zähler (von einer Netzwerkerweiterung umgeleitet?)", c.peer);
      return;
    }
    any = true;
    roles.emplace_back(&c, role);
  }
  if (!any) {
    blind_reason_ = "keine Verbindung des Weiterleiters sichtbar";
    return;
  }
  blind_reason_.clear();

  // The server's side first (its publisher's connections), then the forwarder's own:
  // a connection of the forwarder's to the server is no publisher of OBS's.
  for (const auto& [c, role] : roles) forwarder_ends_.insert(c->local);
  // The sample starts as a copy of the running totals, so its byte counts are cumulative and the
  // difference of two samples is what flowed between them, even across reconnects.
  Sample s = total_;
  s.at = at;
  s.server_seen = false;
  if (server) {
    for (const auto& c : *server) {
      if (forwarder_ends_.contains(c.peer)) continue;
      const std::string key = c.local + "|" + c.peer;
      // A new entry starts at the current counters. A publisher at 9000000 bytes in the first
      // server reading thus adds 0 and at 9600000 adds 600000; one that first appears later with
      // 200000 adds all of them.
      const auto [it, fresh] = server_seen_.try_emplace(key, Seen{c.bytes_received, c.bytes_acked});
      // What a publisher sent before this forwarder's first reading is no part of it.
      if (!fresh) s.from_server += advance(it->second.received, c.bytes_received);
      else if (server_read_once_) s.from_server += c.bytes_received & 0xFFFF'FFFFULL;
      it->second = Seen{c.bytes_received, c.bytes_acked};
      s.server_seen = true;
    }
    server_read_once_ = true;
  }
  bool ingest_established = false;
  bool ingest_connecting = false;
  s.window.reset();
  for (const auto& [c, role] : roles) {
    if (c->state == TcpState::Unmeasured) continue;
    const std::string key = c->local + "|" + c->peer;
    // A connection first seen counts from 0: the forwarder opened it after its start.
    const auto [it, fresh] = forwarder_seen_.try_emplace(key, Seen{});
    if (role == Role::Source) s.from_forwarder += advance(it->second.received, c->bytes_received);
    if (role == Role::Ingest) {
      if (c->state == TcpState::Connecting) {
        ingest_connecting = true;
      } else {
        // With several established ingest connections their acknowledged bytes add up, while the
        // window and the remembered ends are those of the last one in the list.
        ingest_established = true;
        ingest_seen_ = true;
        ingest_connection_ = ConnectionEnds{c->local, c->peer};
        s.window = c->peer_window;
        s.acked += advance(it->second.acked, c->bytes_acked);
      }
    }
    // A connecting entry keeps its zero baseline, so the first established reading counts
    // everything sent since the connection opened.
    if (c->state == TcpState::Established) it->second = Seen{c->bytes_received, c->bytes_acked};
  }
  // A further attempt beside an established connection does not count as connecting.
  s.connecting = ingest_connecting && !ingest_established;

  samples_.push_back(s);
  while (samples_.size() > static_cast<size_t>(std::max(kSlowSamples, kStallSamples) + 1)) samples_.pop_front();
  total_ = s;
  // The flow rule over the last kFlowSamples samples (fewer at the start: from the start).
  const Sample& back = samples_.back();
  // A span of n steps needs n + 1 samples. While there are too few, the comparison starts from
  // zero totals at the meter's start.
  const Sample& from = samples_.size() > static_cast<size_t>(kFlowSamples)
                           ? samples_[samples_.size() - 1 - static_cast<size_t>(kFlowSamples)]
                           : Sample{started_, 0, 0, 0, false, false, false, std::nullopt};
  const SourceFigure fig = figure();
  const std::uint64_t acked = back.acked - from.acked;
  const std::uint64_t sent = source_total(back, fig) - source_total(from, fig);
  // Must run after the push, since figure() and ingest_not_reading() look at the newest sample.
  // The share is tested by multiplication, so a source that sent nothing needs no special case:
  // the minimum of bytes then decides.
  samples_.back().takes = acked >= kFlowMinBytes && acked * 100 >= sent * kFlowMinShare && !ingest_not_reading();
  if (samples_.back().takes) last_takes_at_ = at;
  last_was_sample_ = true;
  last_sample_at_ = at;
  const auto backlog = [&](std::uint64_t sent_total) {
    return static_cast<std::int64_t>(sent_total) - static_cast<std::int64_t>(back.acked);
  };
  // Each source figure has its own minimum, because the two totals begin at different points and
  // their distances to the acknowledged bytes are not comparable.
  if (back.server_seen) min_backlog_server_ = std::min(min_backlog_server_, backlog(back.from_server));
  min_backlog_forwarder_ = std::min(min_backlog_forwarder_, backlog(back.from_forwarder));
}

// Detects an ingest whose system still acknowledges data while its program no longer reads: the
// bytes pile up in the receive buffer and the offered window shrinks with them. Each of the last
// kNotReadingSamples steps must show this. With 100000 bytes acknowledged, a window going from
// 400000 to 340000 fits, since twice the 60000 lost exceeds 100000; one going to 360000 does not.
// A sample without a window answers false.
bool RelayMeter::ingest_not_reading() const {
  if (samples_.size() < static_cast<size_t>(kNotReadingSamples) + 1) return false;
  const SourceFigure fig = figure();
  for (size_t i = samples_.size() - kNotReadingSamples; i < samples_.size(); ++i) {
    const Sample& before = samples_[i - 1];
    const Sample& after = samples_[i];
    if (!before.window || !after.window) return false;
    // An almost closed window has no room left to shrink, so it counts as not reading by itself.
    if (*after.window < kClosedWindowBytes) continue;
    const std::uint64_t acked = after.acked - before.acked;
    const std::uint64_t sent = source_total(after, fig) - source_total(before, fig);
    const std::int64_t shrank = static_cast<std::int64_t>(*before.window) - static_cast<std::int64_t>(*after.window);
    if (acked < kNotReadingMinBytes || shrank * 2 < static_cast<std::int64_t>(acked) ||
        acked * 100 < sent * kSlowShare) {
      return false;
    }
  }
  return true;
}

SourceFigure RelayMeter::figure() const {
  // The server's figure while its last readings all held a publisher.
  if (samples_.empty()) return SourceFigure::Forwarder;
  // Looks at as many samples as the rates in reading() span, so a rate is not taken from the
  // server's figure across a sample without a publisher.
  const size_t n = std::min<size_t>(samples_.size(), kMeterSamplesPerEvent + 1);
  for (size_t i = samples_.size() - n; i < samples_.size(); ++i) {
    if (!samples_[i].server_seen) return SourceFigure::Forwarder;
  }
  return SourceFigure::Server;
}

// Totals to be subtracted must come from the same figure: the two count from different points, and
// an unsigned difference would wrap.
std::uint64_t RelayMeter::source_total(const Sample& s, SourceFigure figure) const {
  return figure == SourceFigure::Server ? s.from_server : s.from_forwarder;
}

bool RelayMeter::sees(MeterClock::time_point now) const {
  // Before the first sample the time runs from the start, so a new meter has kMeterBlindAfter to
  // get one before it reports Unknown.
  return now - last_sample_at_.value_or(started_) < kMeterBlindAfter;
}

// Decides in a fixed order: Unknown when blind for too long, Flowing or Lagging when the last
// sample passed the flow rule, Connecting while nothing has ever passed it and the start is
// recent, else Stalled. It changes nothing, so it may be asked between samples.
MeterReading RelayMeter::reading(MeterClock::time_point now) const {
  MeterReading r;
  r.source = figure();
  if (!sees(now)) {
    r.state = MeterState::Unknown;
    r.message = "Keine Messwerte — Stream wird nicht überwacht";
    return r;
  }
  if (!samples_.empty()) {
    const Sample& last = samples_.back();
    const size_t n = std::min<size_t>(samples_.size() - 1, kMeterSamplesPerEvent);
    const Sample& first =
        n == 0 ? Sample{started_, 0, 0, 0, false, false, false, std::nullopt} : samples_[samples_.size() - 1 - n];
    r.source_bps = bits_per_second(source_total(last, r.source) - source_total(first, r.source), last.at - first.at);
    r.ingest_bps = bits_per_second(last.acked - first.acked, last.at - first.at);
  }
  // After a failed reading the last sample still speaks (a failure is no silence).
  const bool takes = !samples_.empty() && samples_.back().takes;
  if (takes) {
    const Sample& last = samples_.back();
    // With a single sample n is 0 and the sample is compared with itself: nothing sent, a share of
    // 100 %, no lag, hence Flowing.
    const size_t n = std::min<size_t>(samples_.size() - 1, kSlowSamples);
    const Sample& first = samples_[samples_.size() - 1 - n];
    const std::uint64_t sent = source_total(last, r.source) - source_total(first, r.source);
    const std::uint64_t acked = last.acked - first.acked;
    // The smallest difference ever seen between sent and acknowledged serves as zero, since the
    // two counts never match exactly. With a minimum of 50000, a difference of 650000 is a backlog
    // of 600000 bytes, which at 300000 bytes/s is a lag of 2 s.
    const std::int64_t min_backlog = r.source == SourceFigure::Server ? min_backlog_server_ : min_backlog_forwarder_;
    const std::int64_t backlog =
        static_cast<std::int64_t>(source_total(last, r.source)) - static_cast<std::int64_t>(last.acked) - min_backlog;
    const double span = std::chrono::duration<double>(last.at - first.at).count();
    const double rate = span > 0 ? static_cast<double>(sent) / span : 0;  // bytes/s of the stream
    r.lag_s = rate > 0 ? static_cast<double>(std::max<std::int64_t>(0, backlog)) / rate : 0;
    const std::uint64_t share = percent(acked, sent);
    // The share counts only over the full kSlowSamples steps, so a short dip at the start is not
    // called slow; the lag limit has no such wait.
    const bool slow = n >= static_cast<size_t>(kSlowSamples) && share < kSlowShare;
    if (slow || r.lag_s >= kLagWarnSeconds) {
      r.state = MeterState::Lagging;
      r.message = fmt::format("Upload zu langsam — Ingest erhält {} % · {} s hinter Live", std::min<std::uint64_t>(share, 100),
                              static_cast<std::int64_t>(std::lround(r.lag_s)));
    } else {
      r.state = MeterState::Flowing;
      r.message = fmt::format("OBS {} → Ingest {}", format_rate(r.source_bps), format_rate(r.ingest_bps));
    }
    return r;
  }
  const MeterClock::time_point since = last_takes_at_.value_or(started_);
  // Silence is measured up to the last sample, not up to now, so failed readings do not lengthen
  // it.
  const MeterClock::time_point at = last_sample_at_.value_or(now);
  r.silent_s = whole_seconds(at - since);
  if (!last_takes_at_ && now - started_ < kMeterConnectingFor) {
    r.state = MeterState::Connecting;
    r.message = "Verbinde mit dem Ingest...";
    return r;
  }
  r.state = MeterState::Stalled;
  r.message = fmt::format("Keine Daten beim Ingest seit {} s", r.silent_s);
  return r;
}

// Stricter than the Stalled state: the ingest must have been established once, the latest reading
// must have given a sample, and the acknowledged total must be exactly the same kStallSamples
// steps earlier. A single acknowledged byte in that span answers false, even where reading() says
// Stalled.
bool RelayMeter::stalled(MeterClock::time_point now) const {
  if (!ingest_seen_ || !last_was_sample_ || !sees(now)) return false;
  if (samples_.size() < static_cast<size_t>(kStallSamples) + 1) return false;
  return samples_.back().acked == samples_[samples_.size() - 1 - kStallSamples].acked;
}

bool RelayMeter::stuck_connecting(MeterClock::time_point now) const {
  // The size test also keeps the iterator arithmetic below inside the samples.
  if (!last_was_sample_ || !sees(now) || samples_.size() < static_cast<size_t>(kStuckConnectingSamples)) return false;
  return std::all_of(samples_.end() - kStuckConnectingSamples, samples_.end(),
                     [](const Sample& s) { return s.connecting; });
}

bool RelayMeter::acked_within(MeterClock::time_point now, MeterClock::duration span) const {
  // Counts from the last sample that passed the flow rule, so a trickle of acknowledged bytes
  // below that rule does not renew it.
  return last_takes_at_ && now - *last_takes_at_ <= span;
}

}  // namespace quorvel
