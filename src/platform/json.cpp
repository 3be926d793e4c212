/*
 * Turns text into JSON values and back through nlohmann's library, handing parse exceptions to the
 * caller as error text and finding repeated keys by watching the parser's events.
 */
#include "platform/json.h"

#include <set>
#include <vector>

namespace quorvel {

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; a container start pushes, its end pops.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the innermost open object's set is consulted, so {"a":1,"b":{"a":2}} passes, while
        // {"a":1,"a":2} fails with duplicate key `a`.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          if (duplicate.empty()) duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Keeps every value and lets parsing run on, so a syntax error later in the text is reported
    // in preference to a repeated key.
    return true;
  };
  Json result;
  try {
    result = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate key `" + duplicate + "`");
  return result;
}

std::expected<Json, std::string> parse_json_lenient(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump_compact(const Json& value) {
  // Indent -1 puts everything on one line; the false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvel
