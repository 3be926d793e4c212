// The header checks that keep a bridge token or cookie from adding header lines or
// cutting a request short: checked against the HTTP field grammar (field-vchar, SP,
// HTAB, obs-text for values; tchar for names).
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "platform/http.h"

using namespace quorvel;
using fuzz::require;

namespace {

bool grammar_value(std::string_view v) {
  for (unsigned char c : v) {
    const bool vchar = c >= 0x21 && c <= 0x7E;
    const bool obs_text = c >= 0x80;
    if (!(vchar || obs_text || c == ' ' || c == '\t')) return false;
  }
  return true;
}

bool grammar_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool value_ok = is_valid_header_value(text);
  require(value_ok == grammar_value(text), "header value check against the grammar");
  if (value_ok) {
    require(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
            "an accepted value can end the header line");
  }
  require(is_valid_header_name(text) == grammar_name(text), "header name check against tchar");
  return 0;
}
