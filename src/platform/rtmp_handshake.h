#pragma once
// A probe of an RTMP server that goes as far as the handshake and no further: C0+C1
// out, S0+S1+S2 back, C2 out, then the connection is closed. No `connect`, no
// `publish`, no `play`: the server takes it for a client that went away, so a stream
// that is running there (a relay already publishing on the key) is not touched.
#include <chrono>
#include <expected>
#include <string>

#include "platform/stop.h"

namespace quorvel {

struct RtmpHandshakeResult {
  std::string address;  // the numeric address that answered: "127.0.0.1:1935", "[::1]:1935"
  int version = 0;      // S0's version byte (3 for plain RTMP)
  bool same_host = false;  // the server runs on this machine (our end has the peer's address)
};

// Every address of `host` in turn until one completes the handshake, all within
// `timeout`. The error says which step failed (German, for the page): "Verbindung
// abgelehnt", "keine Antwort in 3 s", "kein RTMP-Server (Antwort …)", the name lookup's
// text. The name lookup counts against `timeout` too ("Name nicht auflösbar: keine
// Antwort in 3 s").
std::expected<RtmpHandshakeResult, std::string> rtmp_handshake(const std::string& host, int port,
                                                               std::chrono::milliseconds timeout,
                                                               StopToken stop = {});

// Only a TCP connection (for rtmps://, whose handshake runs inside TLS).
std::expected<std::string, std::string> tcp_connect_probe(const std::string& host, int port,
                                                          std::chrono::milliseconds timeout,
                                                          StopToken stop = {});

}  // namespace quorvel
