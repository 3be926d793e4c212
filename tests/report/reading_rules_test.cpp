/*
 * Checks the rules for reading pipeline documents, first on parsed text alone and then through
 * PipelineReader against a running double. Lookups, counts and texts are lenient: a missing key or
 * a value of the wrong kind gives null, 0 or the fallback instead of an error. Parsing is strict,
 * with one document per text and bounded nesting. The reader ignores the HTTP status and reports
 * two kinds of failure, a broken exchange or a body that is not JSON, and the message prefix tells
 * them apart.
 */
#include <gtest/gtest.h>

#include "pipeline_double.h"
#include "report/pipeline_reader.h"

namespace quorvel {
namespace {

// Gives back a default document after recording the failure, because ASSERT cannot be used in a
// function that returns a value.
PipelineJson doc(std::string_view text) {
  auto parsed = parse_pipeline_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PipelineJson());
}

struct CountCase {
  const char* json;  // the value of key "n"
  std::uint64_t expected;
};
// Names the case by its JSON text in gtest's output instead of dumping the struct's bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.json; }

class ReadCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ReadCount, OnlyPlainNonNegativeIntegersCount) {
  // The JSON text is pasted in unquoted, so a case may be a value of any kind; 3 becomes {"n":3}.
  const PipelineJson d = doc(std::string(R"({"n":)") + GetParam().json + "}");
  EXPECT_EQ(read_count(lookup(d, "n")), GetParam().expected) << GetParam().json;
}

// How the number is written decides, not its value: 3.0 and 1e2 are whole but parse as doubles and
// give 0. The two entries around 2^64 mark the largest count accepted and the first one refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadCount,
    ::testing::Values(CountCase{"3", 3}, CountCase{"0", 0},
                      CountCase{"18446744073709551615", 18446744073709551615u},
                      CountCase{"18446744073709551616", 0}, CountCase{"3.0", 0},
                      CountCase{"12.5", 0}, CountCase{"1e2", 0}, CountCase{"-1", 0},
                      CountCase{"-0", 0}, CountCase{"\"3\"", 0}, CountCase{"true", 0},
                      CountCase{"null", 0}, CountCase{"[3]", 0}, CountCase{"{\"n\":3}", 0}));

TEST(ReadingRules, MissingKeysAndLookupsInNonObjectsFindNothing) {
  for (const char* text : {"[1,2]", "\"s\"", "3", "null", "{}"}) {
    const PipelineJson d = doc(text);
    EXPECT_EQ(lookup(d, "n"), nullptr) << text;
    EXPECT_EQ(read_count(lookup(d, "n")), 0u) << text;
    EXPECT_EQ(read_text(lookup(d, "n"), "fallback"), "fallback") << text;
    // A lookup that found nothing can be passed straight into the next one, so callers can chain
    // them without a null check in between.
    EXPECT_EQ(lookup(lookup(d, "a"), "b"), nullptr) << text;
  }
}

TEST(ReadingRules, TextsAreStringsOnly) {
  const PipelineJson d = doc(R"({"s":"Grüße","e":"","n":5,"z":null,"a":["x"]})");
  EXPECT_EQ(read_text(lookup(d, "s"), "x"), "Grüße");
  // An empty string is still a string and is returned as it is; the fallback is for missing keys
  // and other kinds.
  EXPECT_EQ(read_text(lookup(d, "e"), "x"), "");
  for (const char* key : {"n", "z", "a"}) EXPECT_EQ(read_text(lookup(d, key), "x"), "x") << key;
}

TEST(ReadingRules, CompactJsonSortsKeysKeepsLastOfRepeatedKeysAndNonAscii) {
  const PipelineJson d =
      doc(R"({"v":{"zz":1,"b":{"y":[1.5,null,true],"x":"a\"b\u0001"},"ä":"日本","A":2,"zz":3}})");
  // Keys are ordered by their bytes: "A" (0x41), "b" (0x62), "zz" (0x7A), then "ä", whose UTF-8
  // form starts with 0xC3. The nested object is sorted too, while the array keeps its order.
  EXPECT_EQ(compact_json(*lookup(d, "v")),
            R"({"A":2,"b":{"x":"a\"b\u0001","y":[1.5,null,true]},"zz":3,"ä":"日本"})");
}

TEST(ReadingRules, ParseTakesExactlyOneDocument) {
  // Whitespace around the document is allowed; other text before or after it is not.
  EXPECT_TRUE(parse_pipeline_json(" \n{\"a\":1}\r\n"));
  for (const char* text : {"", "<html>502</html>", "{\"a\":1} x", "{\"a\":1}{}", "{'a':1}",
                           "{\"a\":1,}", "/* c */ {}"}) {
    auto parsed = parse_pipeline_json(text);
    EXPECT_FALSE(parsed) << text;
    // error() may be read only on a failed result, so a text accepted by mistake is reported above
    // and skipped here.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// The reader against the loopback double: endpoints, addresses and the two failure kinds.
class Reader : public ::testing::Test {
 protected:
  // Starts a fresh double for each test, so the recorded requests belong to that test alone.
  void SetUp() override {
    auto started = test::PipelineDouble::start();
    ASSERT_TRUE(started) << started.error();
    pipeline = std::move(*started);
  }
  std::unique_ptr<test::PipelineDouble> pipeline;
};

TEST_F(Reader, SendsPlainGetsToBaseWithoutTrailingSlashesAndIgnoresStatus) {
  // The error codes and the text/html type are deliberate: both bodies are valid JSON and must be
  // read as ordinary data.
  pipeline->set("/status", {500, R"({"session_id":"x"})"});
  pipeline->set("/languages", {404, R"([])", "text/html"});
  // All three slashes have to go, otherwise the recorded paths would not be exactly /status and
  // /languages.
  auto reader = PipelineReader::create(pipeline->base_url() + "///");
  ASSERT_TRUE(reader) << reader.error();

  auto status = reader->read("/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(read_text(lookup(*status, "session_id"), ""), "x");
  auto languages = reader->read("/languages");
  ASSERT_TRUE(languages) << languages.error().message();
  EXPECT_TRUE(languages->is_array());

  const auto seen = pipeline->requests();
  // Fatal, because the next lines index both requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/status");
  EXPECT_EQ(seen[1].path, "/languages");
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "");
    EXPECT_FALSE(r.has_body);
  }
}

// One answer with the error kind and message prefix it must lead to. A depth of 0 leaves the
// answer's body as given.
struct FailureCase {
  const char* name;
  test::PipelineAnswer answer;
  PipelineReadError::Kind kind;
  const char* prefix;
  // Arrays nested this deep in the answer's body, built in the test rather than in the
  // table: gtest copies a table's values several times in every test process.
  size_t depth = 0;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReaderFailure : public Reader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReaderFailure, CarriesKindAndText) {
  const FailureCase& c = GetParam();
  test::PipelineAnswer answer = c.answer;
  // For the deep case this makes a million opening and a million closing brackets under "de"; the
  // parser must refuse them with an error instead of exhausting the stack.
  if (c.depth) answer.body = "{\"de\":" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
  pipeline->set("/transcripts", answer);
  auto reader = PipelineReader::create(pipeline->base_url());
  ASSERT_TRUE(reader);
  auto read = reader->read("/transcripts");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, c.kind);
  EXPECT_FALSE(read.error().text.empty());
  EXPECT_TRUE(read.error().message().starts_with(c.prefix)) << read.error().message();
  // The message is exactly the prefix plus the text, so the text itself must not repeat the path.
  EXPECT_EQ(read.error().message(), c.prefix + read.error().text);
}

// The cut body would parse if it arrived whole, so its Exchange kind shows that a broken transfer
// is noticed before parsing. An empty body that arrives completely counts as NotJson.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFailure,
    ::testing::Values(
        FailureCase{"html_page", {502, "<html>Bad Gateway</html>", "text/html"},
                    PipelineReadError::Kind::NotJson, "/transcripts JSON: "},
        FailureCase{"empty_body", {200, ""}, PipelineReadError::Kind::NotJson,
                    "/transcripts JSON: "},
        FailureCase{"body_cut_short", {200, R"({"de":[{"turn":1,"text":"abc"}]})", "application/json",
                                       {}, /*cut=*/true},
                    PipelineReadError::Kind::Exchange, "/transcripts: "},
        FailureCase{"nested_a_million_deep", {200, ""}, PipelineReadError::Kind::NotJson,
                    "/transcripts JSON: ", /*depth=*/1'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePipelineJson, NestingIsBoundedAt256Levels) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // The string holds three brackets; if they were counted, this text would exceed the bound.
  EXPECT_TRUE(parse_pipeline_json(nested(256, "\"[[{\"")));  // brackets in strings do not count
  // Arrays and objects share one count: 255 arrays and the object make 256, and the same object
  // inside 256 arrays is one level too many.
  EXPECT_TRUE(parse_pipeline_json(nested(255, "{\"a\":1}")));
  EXPECT_FALSE(parse_pipeline_json(nested(256, "{\"a\":1}")));
  EXPECT_FALSE(parse_pipeline_json(nested(257, "")));
}

TEST(ReaderExchange, FailsForNoServerAndUnusableAddresses) {
  // A port that was free a moment ago: nothing listens there any more.
  std::string closed;
  {
    // Starting and then destroying a double yields a well-formed address without a server.
    auto gone = test::PipelineDouble::start();
    ASSERT_TRUE(gone);
    closed = (*gone)->base_url();
  }
  for (const std::string& base : {closed, std::string("")}) {
    auto reader = PipelineReader::create(base);
    // create accepts even an empty base; the unusable address shows up only as an Exchange error
    // from the first read.
    ASSERT_TRUE(reader);
    auto read = reader->read("/status");
    ASSERT_FALSE(read) << base;
    EXPECT_EQ(read.error().kind, PipelineReadError::Kind::Exchange) << base;
    EXPECT_TRUE(read.error().message().starts_with("/status: ")) << read.error().message();
    EXPECT_GT(read.error().text.size(), 0u);
  }
}

}  // namespace
}  // namespace quorvel
