#pragma once
// Ends a connection that only the far end still holds. When our end of a connection is
// reset while the path to the peer is broken (a black-hole), the reset is lost and the
// peer keeps the connection open: an RTMP ingest then refuses every new publisher on
// the key ("Already publishing") until its own time-out, a minute or more. A SYN sent
// from the old connection's local address and port makes the peer's TCP answer with an
// acknowledgement of the connection it still holds (RFC 5961's challenge ACK); ours,
// which holds none, answers that with a reset in sequence, and the peer drops the
// connection at once (RFC 793's half-open discovery). Where the peer holds nothing, the
// SYN simply opens a connection, which is reset at once.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/stop.h"

namespace quorvel {

enum class KnockAnswer {
  Answered,    // the peer's TCP answered: it holds no connection from `local` any more
  NoAnswer,    // nothing came back within the wait (the path is still broken)
  LocalInUse,  // our old connection is still there: its own packets will end the peer's
};

// One knock from `local` to `peer` ("10.0.0.2:41234", "[2001:db8::5]:1935"), waiting
// up to `wait` (or a stop) for the answer. The error is the system's text (German).
std::expected<KnockAnswer, std::string> knock_from(std::string_view local, std::string_view peer,
                                                   std::chrono::milliseconds wait, const StopToken& stop = {});

}  // namespace quorvel
