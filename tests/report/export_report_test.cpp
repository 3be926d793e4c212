/*
 * Runs the export_report command end to end against a pipeline double that serves a recorded
 * session, and checks the reply, the report file, the clipboard, the log events and the requests
 * sent. The fixture points HOME, PATH and the display variables at a temporary directory, so the
 * report lands on a Desktop there and the copy goes to a fake xclip script. Tests change the
 * double's answers, the configured URL or the environment first and dispatch afterwards. Failure
 * tests also check what must not have happened, such as a changed earlier report or a leftover
 * temporary.
 */
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "pipeline_double.h"
#include "scoped_env.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Member order matters. The environment overrides are built from home() and bin(), which need dir
// to exist already, and destruction in reverse order restores the environment before dir goes. The
// overrides are in place before SetUp runs, while pipeline stays null until SetUp has started the
// double.
class ExportReport : public ::testing::Test {
 protected:
  // A fatal assertion in here makes gtest skip the test body, so tests may use pipeline without
  // checking it for null.
  void SetUp() override {
    auto started = test::PipelineDouble::start();
    ASSERT_TRUE(started) << started.error();
    pipeline = std::move(*started);
    auto scenario = nlohmann::ordered_json::parse(test::read_text(QUORVEL_PIPELINE_SESSION));
    ASSERT_TRUE(pipeline->load_scenario(scenario));
    fs::create_directories(desktop());
    fs::create_directories(bin());
    // A stand-in xclip that keeps what it was given; the real X session is not touched.
    test::write_text(bin() / "xclip", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + (dir.path() / "clip-args").string() +
                                          "'\ncat > '" + clipboard_file().string() + "'\n");
    // The script needs its execute bit, otherwise the search through PATH would pass over it.
    fs::permissions(bin() / "xclip", fs::perms::owner_all);
    // The added slash makes the tests cover a base URL that ends in one; the requests must still
    // arrive as /status and not //status.
    set_pipeline_url(pipeline->base_url() + "/");
  }

  void set_pipeline_url(std::string url) {
    t.app.state().config.with([&](Config& c) { c.pipeline_url = std::move(url); });
  }

  // Turns the callback reply into a blocking call. It has no timeout, so tests that must prove a
  // prompt answer dispatch by themselves and use wait_for.
  CommandResult run() {
    std::promise<CommandResult> done;
    auto result = done.get_future();
    dispatch(t.app, "export_report", Json::object(),
             [&done](CommandResult r) { done.set_value(std::move(r)); });
    return result.get();
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path clipboard_file() const { return dir.path() / "clipboard"; }
  // The session id 2026-12-15/abend contains a slash, which appears as an underscore in the file
  // name; otherwise it would name a subdirectory.
  fs::path report_path() const { return desktop() / "quorvel-report-2026-12-15_abend.md"; }

  test::TempDir dir;
  test::TestApp t;
  std::unique_ptr<test::PipelineDouble> pipeline;
  ScopedEnv home_env{"HOME", home().string()};
  ScopedEnv wayland_env{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display_env{"DISPLAY", ":97"};
  // bin() comes first so that the fake wins over an installed xclip. The system directories stay
  // on the path because the script itself calls cat.
  ScopedEnv path_env{"PATH", bin().string() + ":/usr/bin:/bin"};
};

TEST_F(ExportReport, WritesCopiesLogsAndAnswersThePath) {
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json(report_path().string()));

  const std::string text = test::read_text(report_path());
  EXPECT_TRUE(text.starts_with("# Quorvel Session Report\n\n**Session:** `2026-12-15/abend`\n"
                               "**Start:** 1765843200 (Unix ts)\n**Dauer:** "));
  // The golden session's body from the table on; only the duration depends on now.
  const std::string golden = test::read_text(QUORVEL_REPORT_FIXTURES "/full_session.md");
  EXPECT_TRUE(text.ends_with(golden.substr(golden.find("**Turns gesamt:**"))));
  EXPECT_EQ(test::read_text(clipboard_file()), text) << "clipboard and file get the same bytes";
  // The fake prints a space after each argument, hence the trailing space in the expected text.
  EXPECT_EQ(test::read_text(dir.path() / "clip-args"), "-selection clipboard ");
  EXPECT_EQ(entries(desktop()), std::vector<fs::path>{report_path().filename()}) << "no temporary left";

  const auto events = t.shell.events();
  // Fatal, because the lines below index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "log-line");
  EXPECT_EQ(events[0].payload["level"], "ok");
  EXPECT_EQ(events[0].payload["msg"], "Report gespeichert + in Zwischenablage: " + report_path().string());

  std::vector<std::string> paths;
  for (const auto& r : pipeline->requests()) paths.push_back(r.method + " " + r.path);
  // Comparing the whole list pins the order and also rules out repeated or additional requests.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /status", "GET /languages", "GET /transcripts",
                                             "GET /diag"}));
}

// One broken endpoint and the error it must give. A prefix with "JSON: " means that a body arrived
// but did not parse; a bare "/path: " means that the exchange itself broke off.
struct FailureCase {
  const char* name;
  const char* path;
  test::PipelineAnswer answer;
  const char* prefix;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because ExportReport already derives from testing::Test; TestWithParam
// would bring in a second copy of that base.
class ExportReportFailure : public ExportReport, public ::testing::WithParamInterface<FailureCase> {};

// The service's reading order: /status, /languages, /transcripts, /diag, each only
// once the one before it has been read. Every failing step ends the export at once:
// no later request reaches the double (a /diag that would answer only after 20 s
// shows an export that still asked for it), nothing is written, nothing copied.
TEST_P(ExportReportFailure, EndsAtOnceWithItsErrorAndNoLaterRequest) {
  const FailureCase& c = GetParam();
  pipeline->set(c.path, c.answer);
  pipeline->set("/diag", {200, "{}", "application/json", std::chrono::seconds(20)});
  std::promise<CommandResult> done;
  auto reply = done.get_future();
  dispatch(t.app, "export_report", Json::object(),
           [&done](CommandResult r) { done.set_value(std::move(r)); });
  // Not fatal on purpose: on a timeout the test goes on to reply.get(), which waits for the late
  // answer, so done is still alive when the callback sets it.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the error waited for a later request";
  auto result = reply.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
  EXPECT_GT(result.error().size(), std::string_view(c.prefix).size()) << "carries the cause";

  std::vector<std::string> asked;
  for (const auto& r : pipeline->requests()) asked.push_back(r.path);
  // The expected requests run up to and including the failing one. For a case on /languages that
  // gives /status, /languages.
  std::vector<std::string> expected;
  for (const char* path : {"/status", "/languages", "/transcripts"}) {
    expected.push_back(path);
    // The string_view makes this a comparison of text; two const char* would compare addresses.
    if (std::string_view(path) == c.path) break;
  }
  EXPECT_EQ(asked, expected);
  EXPECT_TRUE(entries(desktop()).empty());
  EXPECT_FALSE(fs::exists(clipboard_file()));
  EXPECT_TRUE(t.shell.events().empty()) << "errors go back to the page only";
}

// The 502 is not what fails here, since status codes are ignored; the HTML body is, because it
// does not parse.
const test::PipelineAnswer kHtml{502, "<html><body>502 Bad Gateway</body></html>", "text/html"};
// The body is complete, valid JSON and the last field cuts its transfer short, so the error can
// come only from the exchange and not from the parser.
const test::PipelineAnswer kCut{200, R"({"languages":[{"code":"de"}],"x":"abcdefgh"})",
                                "application/json", {}, true};
// Found by fuzzing: printed back as compact JSON, this value overflowed the stack.
const test::PipelineAnswer kDeep{
    200, R"({"listeners_live":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}"};

INSTANTIATE_TEST_SUITE_P(
    Table, ExportReportFailure,
    ::testing::Values(FailureCase{"status_not_json", "/status", kHtml, "/status JSON: "},
                      FailureCase{"status_cut", "/status", kCut, "/status: "},
                      FailureCase{"languages_not_json", "/languages", kHtml, "/languages JSON: "},
                      FailureCase{"languages_cut", "/languages", kCut, "/languages: "},
                      FailureCase{"transcripts_not_json", "/transcripts", {200, "{\"de\":"},
                                  "/transcripts JSON: "},
                      FailureCase{"transcripts_trailing_comma", "/transcripts",
                                  {200, "{\"de\":[{\"turn\":1,}]}"}, "/transcripts JSON: "},
                      FailureCase{"transcripts_500_page", "/transcripts",
                                  {500, "<html>500 Internal Server Error</html>", "text/html"},
                                  "/transcripts JSON: "},
                      FailureCase{"transcripts_cut", "/transcripts", kCut, "/transcripts: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportReport, NoServerOrEmptyUrlFailsAtStatus) {
  std::string closed;
  {
    // The double is destroyed at the end of this block, which leaves an address where nothing
    // answers.
    auto gone = test::PipelineDouble::start();
    ASSERT_TRUE(gone);
    closed = (*gone)->base_url();
  }
  for (const std::string& url : {closed, std::string()}) {
    set_pipeline_url(url);
    auto result = run();
    ASSERT_FALSE(result) << url;
    EXPECT_TRUE(result.error().starts_with("/status: ")) << result.error();
    EXPECT_FALSE(result.error().starts_with("/status JSON")) << result.error();
  }
  EXPECT_TRUE(entries(desktop()).empty());
  EXPECT_TRUE(t.shell.events().empty());
}

// /diag is the one optional document. An HTML page, a cut transfer and excessive nesting must each
// leave a successful report that ends with the last transcript line. The rounds write to the same
// path, so each check reads the file just replaced.
TEST_F(ExportReport, DiagFailingOnlyDropsItsSection) {
  for (const test::PipelineAnswer& diag : {kHtml, kCut, kDeep}) {
    pipeline->set("/diag", diag);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    const std::string text = test::read_text(report_path());
    EXPECT_TRUE(text.ends_with("[007] Bienvenue à la séance du soir.\n\n")) << text;
  }
}

TEST_F(ExportReport, StatusAnsweredWith500AndEmptyObjectIsData) {
  pipeline->set("/status", {500, "{}"});
  // Without a session id the file name carries the current time, so the clock is read before and
  // after the run and the name must fall between the two.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto result = run();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(result) << result.error();
  const std::string name = fs::path(result->get<std::string>()).filename().string();
  ASSERT_TRUE(name.starts_with("quorvel-report-ts") && name.ends_with(".md")) << name;
  // The prefix "quorvel-report-ts" has 17 characters and ".md" has 3, so size minus 20 is the
  // number of digits. A name with a ten-digit time is 30 long and yields substr(17, 10).
  const auto seconds = std::stoull(name.substr(17, name.size() - 20));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  const std::string text = test::read_text(desktop() / name);
  EXPECT_TRUE(text.starts_with("# Quorvel Session Report\n\n**Session:** `unknown`\n**Start:** 0 (Unix ts)\n"));
  EXPECT_NE(text.find("**Turns gesamt:** 0\n\n"), std::string::npos);
}

TEST_F(ExportReport, SecondExportOfASessionReplacesTheFile) {
  ASSERT_TRUE(run());
  // The session id stays the same, so the file name does too; the new turn count shows whose
  // content ended up in the file.
  pipeline->set_json("/status", {{"session_id", "2026-12-15/abend"}, {"current_turn", 43}});
  ASSERT_TRUE(run());
  EXPECT_EQ(entries(desktop()), std::vector<fs::path>{report_path().filename()});
  EXPECT_NE(test::read_text(report_path()).find("**Turns gesamt:** 43\n"), std::string::npos);
  EXPECT_EQ(t.shell.log_messages("ok").size(), 2u);
}

TEST_F(ExportReport, MissingDesktopIsAWriteFailure) {
  // fs::remove deletes a directory only when it is empty, which holds here because no export has
  // run yet.
  fs::remove(desktop());
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Schreiben fehlgeschlagen: No such file or directory");
  // The export must not create the Desktop directory itself.
  EXPECT_FALSE(fs::exists(desktop()));
  EXPECT_TRUE(t.shell.events().empty());
}

TEST_F(ExportReport, FailedWriteLeavesThePreviousReportWhole) {
  ASSERT_TRUE(run());
  const std::string first = test::read_text(report_path());
  // The changed turn count makes the second report differ from the first, so equal bytes at the
  // end prove that the old file survived.
  pipeline->set_json("/status", {{"session_id", "2026-12-15/abend"}, {"current_turn", 99}});
  // A file size limit makes the write fail part-way, even for root.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
  // EFBIG, whose text is the "File too large" checked below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops. Lowering the hard limit as well would keep an unprivileged process
  // from raising it again afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back before anything is asserted, because a fatal assertion
  // returns at once and the 100-byte limit would then apply to the rest of the test process.
  auto result = run();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Schreiben fehlgeschlagen: File too large");
  EXPECT_EQ(test::read_text(report_path()), first);
  EXPECT_EQ(entries(desktop()), std::vector<fs::path>{report_path().filename()}) << "no temporary left";
}

// A quit while /diag is read cancels the export: the complete report written before
// stays byte for byte, nothing is copied, and the log says so instead of claiming a save.
TEST_F(ExportReport, QuitDuringTheExportKeepsTheEarlierReport) {
  ASSERT_TRUE(run());
  const std::string first = test::read_text(report_path());
  // The first export filled this file; with it gone, its absence at the end shows that the
  // cancelled export copied nothing.
  fs::remove(clipboard_file());
  t.shell.clear();
  // The wait below counts requests, so the four of the first export must not be included.
  pipeline->clear_requests();
  // Far longer than the 10 s wait below, so an answer within that time comes from the quit and not
  // from /diag.
  pipeline->set("/diag", {200, "{}", "application/json", std::chrono::seconds(60)});

  std::promise<CommandResult> done;
  auto reply = done.get_future();
  dispatch(t.app, "export_report", Json::object(), [&done](CommandResult r) { done.set_value(std::move(r)); });
  // The fourth request is /diag: the three required documents have been read by then and the
  // export is waiting for the last one.
  ASSERT_TRUE(test::eventually([&] { return pipeline->requests().size() == 4; })) << "/diag never asked";
  t.app.runtime().begin_quit();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the quit did not end it";
  EXPECT_EQ(test::read_text(report_path()), first);
  auto result = reply.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Report-Export abgebrochen");
  EXPECT_EQ(entries(desktop()), std::vector<fs::path>{report_path().filename()}) << "no temporary left";
  EXPECT_FALSE(fs::exists(clipboard_file()));
  EXPECT_TRUE(t.shell.log_messages("ok").empty());
  // Unlike the other failures here, which send no event at all, a cancelled export also leaves a
  // warning in the log.
  EXPECT_EQ(t.shell.log_messages("warn"),
            std::vector<std::string>{"Report-Export abgebrochen — nichts gespeichert"});
}

TEST_F(ExportReport, NoClipboardToolIsStillASuccess) {
  struct Case {
    std::optional<std::string> display;
    std::string path;
  };
  // No display at all; a display but no tool on the search path.
  for (const Case& c : {Case{std::nullopt, bin().string()}, Case{":97", (dir.path() / "empty").string()}}) {
    t.shell.clear();
    // These override the fixture's values for one round and restore them at the end of it.
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv path("PATH", c.path);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(report_path().string()));
    EXPECT_TRUE(fs::exists(report_path()));
    EXPECT_EQ(t.shell.log_messages("ok"),
              std::vector<std::string>{"Report gespeichert: " + report_path().string() +
                                       " (pbcopy fehlgeschlagen)"});
  }
  EXPECT_FALSE(fs::exists(clipboard_file()));
}

TEST_F(ExportReport, PathTextReplacesInvalidUtf8) {
  // The byte 0xFF cannot occur in valid UTF-8, though a Linux file name may contain it.
  const fs::path odd_home = dir.path() / "h\xFFme";
  fs::create_directories(odd_home / "Desktop");
  ScopedEnv home("HOME", odd_home.string());
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  // EF BF BD is U+FFFD, the replacement character. It stands in for the bad byte in the reply and
  // the log, while the directory on disk keeps its raw name.
  const std::string shown = (dir.path() / "h\xEF\xBF\xBDme/Desktop/quorvel-report-2026-12-15_abend.md").string();
  EXPECT_EQ(*result, Json(shown));
  EXPECT_TRUE(fs::exists(odd_home / "Desktop" / report_path().filename()));
  EXPECT_EQ(t.shell.log_messages("ok"),
            std::vector<std::string>{"Report gespeichert + in Zwischenablage: " + shown});
}

}  // namespace
}  // namespace quorvel
