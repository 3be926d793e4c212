#pragma once
// UTF-8 text helpers shared by every feature: one decoder, one set of rules.
//
// Well-formed UTF-8 is the Unicode definition: no overlong forms, no surrogates,
// nothing beyond U+10FFFF, no sequence cut short. White space is the Unicode
// White_Space property (U+00A0, U+2003, U+3000 … count; U+200B does not).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // 1 to 4 bytes
};

// The well-formed sequence that starts at byte `i` of `text`, or nothing.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t i);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at either end. Trimming stops at the first ill-formed
// byte, so what is removed is always whole characters.
std::string_view trim_white_space(std::string_view text);

// Whether nothing but white space is left after trimming (ill-formed bytes are not blank).
bool is_blank(std::string_view text);

// `bytes` as UTF-8 text: every maximal ill-formed part (the longest start of a
// sequence that could still have become well-formed, else one byte) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvel
