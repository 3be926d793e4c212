#pragma once
// The page's reads of the pipeline service, made by the shell on the page's behalf.
// WKWebView has no CORS allow-list: a page on app://localhost may read another origin
// only when that service sends Access-Control-Allow-Origin. The Mac shell therefore
// answers the page's cross-origin GETs itself — for the configured pipeline origin and
// the built-in default only, without credentials, bounded in time and size.
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quorvel {

// The page gives up on a read after at most 5 s; a relayed read ends no later.
inline constexpr std::chrono::milliseconds kRelayTimeout{5000};
inline constexpr std::size_t kRelayMaxBody = std::size_t{2} << 20;

// Whether `url` is an http(s) URL on the origin (scheme, host, port) of one of `bases`.
bool relay_allows(std::string_view url, const std::vector<std::string>& bases);

// What goes back to the page's script:
//   {"refused":true}                     not ours to read: the page fetches as it would
//   {"status":200,"body":"…"}            the service's answer (any status)
//   {"error":"…"}                        no answer (connection, time-out, body too large)
Json relay_read(std::string_view url, const std::vector<std::string>& bases, std::stop_token stop = {},
                std::chrono::milliseconds timeout = kRelayTimeout);

}  // namespace quorvel
