/*
 * Checks the UTF-8 text helpers against tables of byte strings and expected results. Each row of
 * the main table goes through trimming, the blank test and the lossy conversion in one test body,
 * which holds the three to the same notion of white space and of ill-formed bytes. Two plain tests
 * cover decoding a single code point at a byte offset and the edges of the white space set.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace quorvel {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// One table for the whole module: each row is a byte string and what every helper
// makes of it, so the helpers cannot drift apart again.
struct TextCase {
  const char* name;
  std::string in;
  std::string trimmed;
  bool blank;
  std::string lossy;
};
// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of a dump
// of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, TrimBlankAndLossyAgree) {
  const TextCase& c = GetParam();
  EXPECT_EQ(trim_white_space(c.in), c.trimmed);
  // In the table a row is blank exactly when its trimmed text is empty.
  EXPECT_EQ(is_blank(c.in), c.blank);
  EXPECT_EQ(lossy_utf8(c.in), c.lossy);
}

// ED cannot be followed by A0, so the surrogate's three bytes are three ill-formed parts, while F0
// 9F 98 is the start of a valid sequence and counts as one. In E2 C2 85 the E2 stands alone and C2
// 85 is U+0085, which trimming removes. Literals such as "a\xFF" "b" are split because the hex
// escape would otherwise take in the b. Row names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Text,
    ::testing::Values(
        TextCase{"empty", "", "", true, ""},
        TextCase{"spaces", "   ", "", true, "   "},
        TextCase{"ascii_controls", "\t\n\r\v\f", "", true, "\t\n\r\v\f"},
        TextCase{"nbsp", "\u00A0", "", true, "\u00A0"},
        TextCase{"wide_spaces", "\u2003\u3000\u2028\u0085\u1680\u202F\u205F",  "", true,
                 "\u2003\u3000\u2028\u0085\u1680\u202F\u205F"},
        TextCase{"digit_in_spaces", " 1 ", "1", false, " 1 "},
        TextCase{"zero", "0", "0", false, "0"},
        TextCase{"zero_width_space_is_text", "\u200B", "\u200B", false, "\u200B"},
        TextCase{"gpu_name", "  RTX 4090 \n", "RTX 4090", false, "  RTX 4090 \n"},
        TextCase{"ideographic_ends", "\u00A0A100\u3000", "A100", false, "\u00A0A100\u3000"},
        TextCase{"inner_spaces_kept", "a  b", "a  b", false, "a  b"},
        TextCase{"nnbsp_and_nel", "\u202Fx\u0085", "x", false, "\u202Fx\u0085"},
        TextCase{"umlaut", "ä", "ä", false, "ä"},
        TextCase{"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
        TextCase{"path", "/home/ä/Desktop", "/home/ä/Desktop", false, "/home/ä/Desktop"},
        // Ill-formed bytes: never blank, trimming stops at them, one U+FFFD per
        // maximal ill-formed part.
        TextCase{"stray_ff", "a\xFF" "b", "a\xFF" "b", false, "a" + kR + "b"},
        TextCase{"lone_ff", "\xFF", "\xFF", false, kR},
        TextCase{"cut_lead", "\xC2", "\xC2", false, kR},
        TextCase{"cut_at_end", "a\xC3", "a\xC3", false, "a" + kR},
        TextCase{"cut_before_ascii", "\xE2\x82" "x", "\xE2\x82" "x", false, kR + "x"},
        TextCase{"surrogate", "\xED\xA0\x80", "\xED\xA0\x80", false, kR + kR + kR},
        TextCase{"overlong_slash", "\xC0\xAF", "\xC0\xAF", false, kR + kR},
        TextCase{"beyond_10ffff", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", false, kR + kR + kR + kR},
        TextCase{"cut_emoji", "\xF0\x9F\x98", "\xF0\x9F\x98", false, kR},
        TextCase{"space_then_broken", " \xFF ", "\xFF", false, " " + kR + " "},
        TextCase{"continuation_before_space", "x\x80 ", "x\x80", false, "x" + kR + " "},
        TextCase{"broken_lead_before_nel", "\xE2\xC2\x85", "\xE2", false, kR + "\xC2\x85"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeUtf8, CodePointsAndLengths) {
  struct Case {
    std::string text;
    size_t at;
    std::optional<Utf8Char> expected;
  };
  const Case cases[] = {
      {"a", 0, Utf8Char{U'a', 1}},
      {"xä", 1, Utf8Char{U'ä', 2}},
      {"\u20AC", 0, Utf8Char{0x20AC, 3}},
      {"\U0010FFFF", 0, Utf8Char{0x10FFFF, 4}},
      {"\xE0\x80\x80", 0, std::nullopt},  // overlong
      {"\xF5\x80\x80\x80", 0, std::nullopt},
      {"\x80", 0, std::nullopt},
      {"a", 1, std::nullopt},  // past the end
  };
  for (const Case& c : cases) {
    const auto got = decode_utf8(c.text, c.at);
    // Ends the test on a mismatch, so that below a decoded result also means an expected one and
    // reading `expected` is valid.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->code_point, c.expected->code_point) << c.text;
      EXPECT_EQ(got->length, c.expected->length) << c.text;
    }
  }
}

TEST(IsWhiteSpace, PropertyEdges) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    // The cast is needed because C++20 deletes the output of char32_t to a narrow stream.
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Mostly the direct neighbours of the code points above, such as 0x08 and 0x0E around 0x09 to
  // 0x0D, so a range one too wide fails here.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x180E, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quorvel
