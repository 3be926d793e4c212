// How pipeline documents are parsed and looked up: the cases where the fast parser
// and the rules could part ways (repeated keys, numbers beyond 64 bits, a byte-order
// mark, bytes that are not UTF-8), each checked down to the report text.
#include <gtest/gtest.h>

#include "report/pipeline_reader.h"
#include "report/report_text.h"

namespace quorvel {
namespace {

// A function that returns a value cannot use ASSERT, so a refused text is recorded as a failure
// and the test goes on with a default document.
PipelineJson doc(std::string_view text) {
  auto parsed = parse_pipeline_json(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(PipelineJson());
}

TEST(PipelineJson, RepeatedKeysTakeTheLastEverywhere) {
  const PipelineJson d = doc(R"({"n":1,"s":"a","n":2,"s":"b","o":{"x":1},"o":[7]})");
  EXPECT_EQ(read_count(lookup(d, "n")), 2u);
  EXPECT_EQ(read_text(lookup(d, "s"), ""), "b");
  // The later value replaces the earlier one even when the kind changes from object to array;
  // nothing is merged.
  EXPECT_TRUE(lookup(d, "o").is_array());
  EXPECT_EQ(compact_json(lookup(d, "o")), "[7]");

  // Repeats at each level the report reads: the session id, a language's name, a whole transcript
  // list, and the fields within one turn. The last "de" list and its last fields win, which gives
  // "[002] b".
  PipelineDocuments docs{doc(R"({"session_id":"alt","session_id":"neu"})"),
                         doc(R"({"languages":[{"code":"de","name":"A","name":"Deutsch"}]})"),
                         doc(R"({"de":[{"turn":1}],"de":[{"turn":1,"turn":2,"text":"a","text":"b"}]})"),
                         std::nullopt};
  const std::string text = report_text(docs, 0);
  EXPECT_NE(text.find("**Session:** `neu`\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Deutsch (1 Turns)\n\n[002] b\n\n"), std::string::npos) << text;
}

TEST(PipelineJson, IntegersBeyond64BitsReadAsDoublesAndTheRestStaysReadable) {
  // The whole document still parses: the other values keep their kinds.
  const PipelineJson d =
      doc(R"({"big":18446744073709551616,"neg":-9223372036854775809,"n":5,"s":"x","a":[1,2.5,"\u00e4"]})");
  // The value is 2^64, one more than an unsigned 64-bit integer can hold. It is kept as a double,
  // and a double does not count.
  EXPECT_EQ(read_count(lookup(d, "big")), 0u);
  EXPECT_EQ(read_count(lookup(d, "n")), 5u);
  EXPECT_EQ(read_text(lookup(d, "s"), ""), "x");
  EXPECT_EQ(compact_json(lookup(d, "big")), "1.8446744073709552e+19");
  EXPECT_EQ(compact_json(lookup(d, "neg")), "-9.223372036854776e+18");
  EXPECT_EQ(compact_json(lookup(d, "a")), R"([1,2.5,"ä"])");

  PipelineDocuments docs{doc(R"({"session_start_ts":99999999999999999999999,"current_turn":7})"),
                         doc(R"({"languages":[{"code":"de"}]})"),
                         doc(R"({"de":[{"turn":100000000000000000000,"text":"groß"}]})"), std::nullopt};
  // The start time follows a different rule from counts: too large a value becomes the 64-bit
  // maximum, while the oversized turn falls to 0 and prints as [000]. With now at 10, long before
  // that start, the duration must stay at zero and not wrap around.
  const std::string text = report_text(docs, 10);
  EXPECT_NE(text.find("**Start:** 18446744073709551615 (Unix ts)\n**Dauer:** 00:00:00\n"
                      "**Turns gesamt:** 7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[000] groß\n\n"), std::string::npos) << text;
}

TEST(PipelineJson, LargestAndSmallestIntegersStayExact) {
  const PipelineJson d = doc(R"({"max":18446744073709551615,"i64":9223372036854775807,"min":-9223372036854775808,"z":-0})");
  EXPECT_EQ(read_count(lookup(d, "max")), 18446744073709551615u);
  EXPECT_EQ(read_count(lookup(d, "i64")), 9223372036854775807u);
  // The smallest signed value is kept exactly, as the compact text below shows, but a negative
  // number reads as count 0.
  EXPECT_EQ(read_count(lookup(d, "min")), 0u);
  EXPECT_EQ(read_count(lookup(d, "z")), 0u);
  EXPECT_EQ(compact_json(lookup(d, "min")), "-9223372036854775808");
  // Negative zero is treated as an integer and loses its sign; as a double it would print as -0.0.
  EXPECT_EQ(compact_json(lookup(d, "z")), "0");
  PipelineDocuments docs{doc(R"({"session_start_ts":18446744073709551615})"), doc("{}"), doc("{}"),
                         std::nullopt};
  EXPECT_NE(report_text(docs, 0).find("**Start:** 18446744073709551615 (Unix ts)\n"), std::string::npos);
}

TEST(PipelineJson, ByteOrderMarkAtTheStartIsSkipped) {
  const PipelineJson d = doc("\xEF\xBB\xBF{\"session_id\":\"s\"}");
  EXPECT_EQ(read_text(lookup(d, "session_id"), ""), "s");
  // The mark is accepted only as the very first bytes and only with a document after it: alone,
  // after a space or behind the document it is an error.
  for (const char* text : {"\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF"}) {
    EXPECT_FALSE(parse_pipeline_json(text)) << text;
  }
}

TEST(PipelineJson, RefusedDocumentsCarryAText) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The texts with a NUL pass their length explicitly. A plain C string would end at the NUL, and
  // {"a":1} alone would then parse, so the case would test nothing. The lengths 9, 11 and 22 count
  // the NUL and what follows it.
  const Case cases[] = {
      {"invalid_utf8_in_string", "{\"a\":\"x\xFFy\"}"},
      {"lone_surrogate_escape", R"({"a":"\ud800"})"},
      {"number_too_large_for_a_double", R"({"a":1e400})"},
      {"big_integer_in_broken_document", R"({"a":18446744073709551616,)"},
      {"big_integer_too_deep", std::string(257, '[') + "18446744073709551616" + std::string(257, ']')},
      {"control_character_in_string", "{\"a\":\"x\ty\"}"},
      {"leading_zero", R"({"a":01})"},
      {"nul_after_document", std::string("{\"a\":1}\0{", 9)},
      {"nul_in_string", std::string("{\"a\":\"x\0y\"}", 11)},
      {"nul_after_big_integer", std::string("18446744073709551616\0x", 22)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_pipeline_json(c.text);
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_FALSE(parsed.error().empty()) << c.name;
  }
  // An integer beyond 64 bits inside the brackets must not hide the real cause: the message still
  // names the nesting bound.
  auto deep = parse_pipeline_json(std::string(257, '[') + "18446744073709551616" + std::string(257, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "zu tief verschachtelt (mehr als 256 Ebenen)");
}

TEST(PipelineJson, EmptyContainersCountTowardsTheNestingBound) {
  // Builds exactly depth nested objects, the innermost one empty. For depth 3 the loop adds two
  // openings, then come {} and two closings: {"a":{"a":{}}}.
  auto objects = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
  };
  EXPECT_TRUE(parse_pipeline_json(objects(256)));
  EXPECT_FALSE(parse_pipeline_json(objects(257)));
  // 254 arrays, one object and the empty array inside it make 256 levels, the last depth allowed;
  // one more outer array in the next line makes 257.
  EXPECT_TRUE(parse_pipeline_json(std::string(254, '[') + "{\"a\":[]}" + std::string(254, ']')));
  EXPECT_FALSE(parse_pipeline_json(std::string(255, '[') + "{\"a\":[]}" + std::string(255, ']')));
}

}  // namespace
}  // namespace quorvel
