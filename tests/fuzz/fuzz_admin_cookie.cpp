// The admin cookie: "admin_pin=" and the PIN with eight characters written as %XX.
// Also the blank test that decides whether the PIN is sent at all.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "dashboard/instance_control.h"
#include "fuzz_support.h"
#include "platform/http.h"
#include "platform/text.h"

using namespace quorvel;
using fuzz::require;

namespace {

constexpr std::string_view kEscaped = "\t\n\r \",;\\";
constexpr std::string_view kPrefix = "admin_pin=";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The %XX code at `i` when it names one of the eight escaped characters.
std::optional<char> escape_code_at(std::string_view s, size_t i) {
  if (s[i] != '%' || i + 2 >= s.size()) return std::nullopt;
  const int hi = hex(s[i + 1]);
  const int lo = hex(s[i + 2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  const char c = static_cast<char>(hi * 16 + lo);
  if (kEscaped.find(c) == std::string_view::npos) return std::nullopt;
  return c;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (auto c = escape_code_at(s, i)) {
      out += *c;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_escape_code(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (escape_code_at(s, i)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pin = fuzz::as_text(data, size);
  const std::string cookie = admin_cookie(pin);
  require(cookie.starts_with(kPrefix), "cookie prefix");
  const std::string_view value = std::string_view(cookie).substr(kPrefix.size());
  require(value.find_first_of(kEscaped) == std::string_view::npos, "an escaped character survived");

  // A header value exactly when the PIN holds no control character besides the escaped ones.
  const bool other_controls = std::ranges::any_of(pin, [](unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  });
  require(is_valid_header_value(cookie) == !other_controls, "cookie header validity");

  // '%' itself is copied, so a PIN that already holds "%20" and one holding a space look
  // alike on the wire; every other PIN comes back exactly.
  if (!has_escape_code(pin)) require(unescape(value) == pin, "unescaping does not give the PIN");

  // Blank is a property of the whole text: doubling it changes nothing.
  const std::string twice = std::string(pin) + std::string(pin);
  require(is_blank(twice) == is_blank(pin), "is_blank of the doubled PIN differs");
  if (is_blank(pin)) require(fuzz::is_utf8(pin), "a blank PIN must be well-formed text");
  return 0;
}
