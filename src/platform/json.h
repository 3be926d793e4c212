#pragma once
// JSON for the whole core: nlohmann's ordered_json keeps key order (payloads and
// the settings file are written in a fixed key order). Parsing is strict: a key
// that occurs twice in one object is an error, and exceptions never leave this
// wrapper.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

using Json = nlohmann::ordered_json;

// Exactly one JSON document (white space around it allowed); repeated keys rejected.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Parses one JSON document; a repeated key keeps its last value (lenient readers).
std::expected<Json, std::string> parse_json_lenient(std::string_view text);

// Compact serialisation; invalid UTF-8 is replaced instead of throwing.
std::string dump_compact(const Json& value);

// Two-space pretty print without a trailing newline; non-ASCII written as UTF-8.
std::string dump_pretty(const Json& value);

}  // namespace quorvel
