#include "platform/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// What starts at `i`: a well-formed character, or the length of the ill-formed part
// (at least 1) that one U+FFFD stands for.
struct Scan {
  bool ok;
  char32_t code_point;
  std::size_t length;
};

Scan scan(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, b0, 1};
  // How many bytes follow the lead, and the allowed range of the first of them: the
  // narrowed ranges exclude overlong forms, surrogates and code points past U+10FFFF.
  std::size_t follow = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    follow = 1, cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    follow = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    follow = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 0, 1};
  }
  std::size_t len = 1;
  for (std::size_t k = 1; k <= follow; ++k) {
    if (i + k >= s.size()) return {false, 0, len};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!(k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF))) return {false, 0, len};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {true, cp, len};
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  const Scan s = scan(text, i);
  if (!s.ok) return std::nullopt;
  return Utf8Char{s.code_point, s.length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8(text, 0);
    if (!c || !is_white_space(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = decode_utf8(text, start);
    if (!c || start + c->length != text.size() || !is_white_space(c->code_point)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes, i);
    if (s.ok) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

}  // namespace quorvel
