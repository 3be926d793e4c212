/*
 * Checks the Markdown report built from the pipeline's JSON documents, the name of the file it
 * goes into, and the time arithmetic behind both. Input is JSON text that doc() parses, either
 * from a table row or from the double's scenario file, and it is passed on with a fixed time for
 * now, so no result depends on the clock. One test compares a whole report with a golden file,
 * while the table rows look for fragments that one odd input must or must not produce. The last
 * tests call the time functions directly with boundary values.
 */
#include <gtest/gtest.h>

#include <optional>

#include "pipeline_double.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "test_support.h"

namespace quorvel {
namespace {

// EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value. On
// unreadable text the test is marked as failed and goes on with a default PipelineJson instead of
// reading an empty result.
PipelineJson doc(std::string_view text) {
  auto parsed = parse_pipeline_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PipelineJson());
}

// The documents exactly as the double sends them for the shared session scenario.
PipelineDocuments scenario_documents(const std::string& file) {
  const auto scenario = nlohmann::ordered_json::parse(test::read_text(file));
  auto body = [&](const char* path) {
    auto answer = test::answer_from_json(scenario.at(path));
    EXPECT_TRUE(answer) << path;
    return doc(answer->body);
  };
  return {body("/status"), body("/languages"), body("/transcripts"), body("/diag")};
}

TEST(ReportText, FullSessionMatchesGoldenFile) {
  const PipelineDocuments docs = scenario_documents(QUORVEL_PIPELINE_SESSION);
  // Start 1765843200.75; 3723.75 s later is 01:02:03.
  const std::string text = report_text(docs, 1765846924.5);
  EXPECT_EQ(text, test::read_text(QUORVEL_REPORT_FIXTURES "/full_session.md"));
}

// One table row: the documents as JSON text and the time of the report. The fields from contains
// on have defaults, so a row can stop after the last check it needs, and an unset ends_with leaves
// the end unchecked.
struct TextCase {
  const char* name;
  const char* status;
  const char* languages;
  const char* transcripts;
  std::optional<const char*> diag;  // nullopt: /diag unreachable
  double now;
  std::vector<std::string> contains = {};
  std::vector<std::string> absent = {};
  std::optional<std::string> ends_with = {};
};
// GoogleTest finds this overload through the namespace of the type and prints the case name on a
// failure instead of the object's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ReportTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReportTextCases, FollowLayoutRules) {
  const TextCase& c = GetParam();
  // diag stays nullopt unless the row has text for it. This keeps an unreachable /diag apart from
  // one with a useless answer: the first gives no Diagnostic section, while "[1,2]" still gives
  // the heading.
  PipelineDocuments docs{doc(c.status), doc(c.languages), doc(c.transcripts), std::nullopt};
  if (c.diag) docs.diag = doc(*c.diag);
  const std::string text = report_text(docs, c.now);
  EXPECT_TRUE(text.starts_with("# Quorvel Session Report\n\n**Session:** `")) << text;
  for (const auto& piece : c.contains) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  for (const auto& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  if (c.ends_with) {
    EXPECT_TRUE(text.ends_with(*c.ends_with)) << text;
  }
}

const char* kStatus = R"({"session_id":"s1","session_start_ts":1000,"current_turn":3})";
const char* kOneLanguage = R"({"languages":[{"code":"de","name":"Deutsch"}]})";
// The divider row of the language table; an empty line right after it proves that the table has no
// rows. As a std::string it can be joined to literals with +.
const std::string kTableEnd = "|---------|------|-------|----------|\n";

// Missing, mistyped and out-of-range fields get a default instead of failing the report. The
// duration uses the raw start, not the printed one: start -5.5 at now 10 gives 15.5 s, so
// 00:00:15, although Start shows 0. Counts must be non-negative JSON integers: 12.0, 1e1, -1 and
// "3" become 0, while 7 stays. A language without a code gets the transcripts stored under the key
// "". Of a repeated key the last value holds, so fr is 3. Row names become test names and must be
// unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportTextCases,
    ::testing::Values(
        TextCase{"hours_without_bound", kStatus, "{}", "{}", {}, 1000 + 100 * 3600 + 5 * 60 + 9.99,
                 {"**Start:** 1000 (Unix ts)\n**Dauer:** 100:05:09\n**Turns gesamt:** 3\n\n"}},
        TextCase{"start_in_future", R"({"session_start_ts":5000.9})", "{}", "{}", {}, 1000.5,
                 {"**Start:** 5000 (Unix ts)\n**Dauer:** 00:00:00\n"}},
        TextCase{"start_missing", R"({"session_id":"s"})", "{}", "{}", {}, 3725.9,
                 {"**Start:** 0 (Unix ts)\n**Dauer:** 01:02:05\n"}},
        TextCase{"start_negative_and_fraction", R"({"session_start_ts":-5.5})", "{}", "{}", {}, 10,
                 {"**Start:** 0 (Unix ts)\n**Dauer:** 00:00:15\n"}},
        TextCase{"start_as_string_is_zero", R"({"session_start_ts":"1000"})", "{}", "{}", {}, 59,
                 {"**Start:** 0 (Unix ts)\n**Dauer:** 00:00:59\n"}},
        TextCase{"session_id_missing", R"({"current_turn":12.0})", "{}", "{}", {}, 0,
                 {"**Session:** `unknown`\n", "**Turns gesamt:** 0\n\n"}},
        TextCase{"session_id_not_string", R"({"session_id":17})", "{}", "{}", {}, 0,
                 {"**Session:** `unknown`\n"}},
        TextCase{"status_not_object", "[]", "{}", "{}", {}, 0,
                 {"**Session:** `unknown`\n**Start:** 0 (Unix ts)\n"}},
        TextCase{"languages_empty", kStatus, R"({"languages":[]})", R"({"de":[{"turn":1}]})", {}, 0,
                 {}, {"## Deutsch", "| de"}, "## Übersicht\n\n| Sprache | Code | Turns | Max Hörer |\n" + kTableEnd + "\n"},
        TextCase{"languages_missing", kStatus, "{}", "{}", {}, 0, {}, {}, kTableEnd + "\n"},
        TextCase{"languages_not_array", kStatus, R"({"languages":{"code":"de"}})", "{}", {}, 0, {}, {},
                 kTableEnd + "\n"},
        TextCase{"name_missing_or_not_string_shows_code",
                 kStatus, R"({"languages":[{"code":"uk"},{"code":"pl","name":5},{"name":"Ohne"},7]})",
                 R"({"uk":[{"turn":1,"text":"a"}],"":[{"turn":2,"text":"b"}]})", {}, 0,
                 {kTableEnd + "| uk | uk | 0 | 0 |\n| pl | pl | 0 | 0 |\n| Ohne |  | 0 | 0 |\n|  |  | 0 | 0 |\n\n",
                  "## uk (1 Turns)\n\n[001] a\n\n## Ohne (1 Turns)\n\n[002] b\n\n##  (1 Turns)\n\n[002] b\n\n"}},
        TextCase{"counts_by_code",
                 R"({"translations_per_lang":{"de":12.0,"en":-1,"fr":"3","it":7},"listener_max":{"de":2,"en":1e1}})",
                 R"({"languages":[{"code":"de","name":"D"},{"code":"en","name":"E"},{"code":"fr","name":"F"},{"code":"it","name":"I"}]})",
                 "{}", {}, 0,
                 {"| D | de | 0 | 2 |\n| E | en | 0 | 0 |\n| F | fr | 0 | 0 |\n| I | it | 7 | 0 |\n\n"}},
        TextCase{"per_language_objects_not_objects", R"({"translations_per_lang":[5],"listener_max":3})",
                 kOneLanguage, "{}", {}, 0, {"| Deutsch | de | 0 | 0 |\n"}},
        TextCase{"turn_numbers_and_texts", kStatus, kOneLanguage,
                 R"({"de":[{"turn":7,"text":"sieben"},{"turn":1234,"text":"x"},{"turn":-1,"text":5},"kein Objekt"]})",
                 {}, 0,
                 {"\n## Deutsch (4 Turns)\n\n[007] sieben\n\n[1234] x\n\n[000] \n\n[000] \n\n"}},
        TextCase{"empty_or_non_array_entries_no_section", kStatus,
                 R"({"languages":[{"code":"de","name":"Deutsch"},{"code":"en","name":"English"}]})",
                 R"({"de":[],"en":{"turn":1}})", {}, 0, {"| English | en | 0 | 0 |\n"},
                 {"## Deutsch", "## English"}, kTableEnd + "| Deutsch | de | 0 | 0 |\n| English | en | 0 | 0 |\n\n"},
        TextCase{"transcripts_not_object", kStatus, kOneLanguage, R"([{"de":[{"turn":1}]}])", {}, 0,
                 {}, {"## Deutsch"}},
        TextCase{"diag_unreachable_report_ends_after_sections", kStatus, kOneLanguage,
                 R"({"de":[{"turn":1,"text":"a"}]})", {}, 0, {}, {"Diagnostic"}, "[001] a\n\n"},
        TextCase{"diag_not_object", kStatus, "{}", "{}", "[1,2]", 0, {}, {},
                 kTableEnd + "\n\n## Diagnostic\n\n"},
        TextCase{"diag_without_keys", kStatus, "{}", "{}", R"({"other":1})", 0, {}, {},
                 kTableEnd + "\n\n## Diagnostic\n\n"},
        TextCase{"gpu_not_string_listeners_null", kStatus, "{}", "{}",
                 R"({"gpu":5,"listeners_live":null,"log_tail":["a"]})", 0, {}, {"GPU", "Pipeline-Log"},
                 "\n## Diagnostic\n\n**Live-Listener:** `null`\n\n"},
        TextCase{"unsorted_keys_repeated_key_non_ascii", kStatus, "{}", "{}",
                 R"({"sticky_langs":["fr","Ελληνικά"],"listeners_live":{"fr":2,"de":{"web":1,"app":2},"fr":3},"gpu":"\u00a0 A100\t\n"})",
                 0, {}, {},
                 "## Diagnostic\n\n**GPU:** `A100`\n\n**Live-Listener:** `{\"de\":{\"app\":2,\"web\":1},\"fr\":3}`\n\n"
                 "**Sticky-Sprachen (TTS aktiv):** `[\"fr\",\"Ελληνικά\"]`\n\n"},
        TextCase{"log_tail_without_final_line_feed", kStatus, "{}", "{}", R"({"log_tail":"a\n\nb"})", 0,
                 {}, {}, "**Pipeline-Log (letzte 30 Zeilen):**\n\n```\na\n\nb\n```\n"},
        TextCase{"log_tail_empty", kStatus, "{}", "{}", R"({"log_tail":""})", 0, {}, {},
                 "**Pipeline-Log (letzte 30 Zeilen):**\n\n```\n\n```\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportText, LongLogTailIsCopiedWhole) {
  std::string tail;
  for (int i = 0; i < 500; ++i) tail += "Zeile " + std::to_string(i) + "\n";
  PipelineDocuments docs{doc("{}"), doc("{}"), doc("{}"), doc(nlohmann::json{{"log_tail", tail}}.dump())};
  // The tail already ends in a line feed and the report adds another before the closing fence,
  // hence the extra one here. All 500 lines must come through, as the 30 in the section's heading
  // is fixed text and cuts nothing.
  EXPECT_TRUE(report_text(docs, 0).ends_with("```\n" + tail + "\n```\n"));
}

struct NameCase {
  const char* status;
  double now;
  const char* expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.status; }

class ReportFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReportFileName, StaysInsideTheDesktop) {
  EXPECT_EQ(report_file_name(doc(GetParam().status), GetParam().now), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportFileName,
    ::testing::Values(NameCase{R"({"session_id":"abc-1"})", 5, "quorvel-report-abc-1.md"},
                      NameCase{R"({"session_id":"2026/12/15"})", 5, "quorvel-report-2026_12_15.md"},
                      NameCase{R"({"session_id":"../../etc/x"})", 5, "quorvel-report-.._.._etc_x.md"},
                      NameCase{R"({"session_id":".."})", 5, "quorvel-report-...md"},
                      NameCase{R"({"session_id":"a\u0000/b"})", 5, "quorvel-report-a__b.md"},
                      NameCase{R"({"session_id":"Sitzung ü"})", 5, "quorvel-report-Sitzung ü.md"},
                      NameCase{R"({"session_id":"unknown"})", 1765843200.99, "quorvel-report-ts1765843200.md"},
                      NameCase{R"({"session_id":7})", 12.5, "quorvel-report-ts12.md"},
                      NameCase{R"({})", 0, "quorvel-report-ts0.md"},
                      NameCase{R"([])", 3, "quorvel-report-ts3.md"}));

TEST(ReportFileName, NulCannotShortenThePath) {
  const std::string name = report_file_name(doc(R"({"session_id":"x\u0000y"})"), 0);
  EXPECT_EQ(name.find('\0'), std::string::npos);
  // filename() returns the part after the last separator, so equal sizes prove that the name
  // contains no separator.
  EXPECT_EQ(std::filesystem::path(name).filename().string().size(), name.size());
}

TEST(Duration, SplitsWholeSeconds) {
  struct Case {
    double start, now;
    std::uint64_t h, m, s;
  };
  // The fraction is dropped after subtracting: 70.8 - 10.9 = 59.9 gives 59 s, where truncated ends
  // would give 70 - 10 = 60. Hours run past a day, so 3 * 86400 + 61 s is 72:01:01. A start of
  // -1e30 is held at the 64-bit maximum of 18446744073709551615 s, which is 5124095576030431 h and
  // 15 s.
  for (const Case& c : {Case{0, 0, 0, 0, 0}, Case{10.9, 70.8, 0, 0, 59}, Case{0, 3599.999, 0, 59, 59},
                        Case{0, 3600, 1, 0, 0}, Case{0, 86400 * 3 + 61, 72, 1, 1},
                        Case{100, 99.5, 0, 0, 0}, Case{-1e30, 0, 5124095576030431, 0, 15}}) {
    const Duration d = session_duration(c.start, c.now);
    EXPECT_EQ(d.hours, c.h) << c.start << " " << c.now;
    EXPECT_EQ(d.minutes, c.m) << c.start << " " << c.now;
    EXPECT_EQ(d.seconds, c.s) << c.start << " " << c.now;
  }
}

// Converting NaN or a double beyond the integer's range is undefined behaviour in C++, so these
// inputs need defined results: NaN and negative values give 0, and too large ones give the
// maximum.
TEST(WholeSeconds, DropsFractionAndClamps) {
  EXPECT_EQ(whole_seconds(12.99), 12u);
  EXPECT_EQ(whole_seconds(-0.5), 0u);
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorvel
