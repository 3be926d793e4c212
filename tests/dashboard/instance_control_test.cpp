/*
 * Checks the commands that start and stop the instance and the fetch that reports its progress,
 * from the bytes sent to the events the page would receive. Most tests script an HTTP double,
 * point a config at it, make the call and then compare the result, the recorded events and the
 * recorded requests. The commands read URL and PIN from the app's state and answer with a result
 * as well as log lines. The progress fetch gets its client and config from the caller and shows
 * its outcome only as an event, so a failure there is seen as no event at all.
 */
#include <thread>

#include <gtest/gtest.h>

#include "dashboard/instance_control.h"
#include "dashboard_double.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::DashboardDouble;
using test::TestApp;

using Lines = std::vector<std::pair<std::string, std::string>>;  // level, message

// Keeps the order in which the lines were emitted and drops events of other names, so a test can
// compare the whole log at once.
Lines log_lines(const TestApp& t) {
  Lines out;
  for (const auto& e : t.shell.events()) {
    if (e.name == "log-line") out.emplace_back(e.payload["level"], e.payload["msg"]);
  }
  return out;
}

// The bridge token is set although the commands must not send it; the checks for zero
// X-Bridge-Token headers depend on it being there.
void set_config(TestApp& t, const std::string& base, const std::string& pin = "1234") {
  t.app.state().config.with([&](Config& c) {
    c.dashboard_url = base;
    c.admin_pin = pin;
    c.bridge_token = "tok-geheim";
  });
}

// --- pure parts -----------------------------------------------------------------------

TEST(AdminCookie, EscapesExactlyTheEightCharacters) {
  // Tab, line feed, carriage return, space, double quote, comma, semicolon and backslash are
  // escaped, byte by byte and with capital hex digits. Everything else passes as it is: "100%20"
  // does not become "100%2520", and letters outside ASCII stay as their UTF-8 bytes. Control
  // characters such as \x01 pass here too; a request with one fails later, when the client is
  // given the header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234", "admin_pin=1234"},
      {"", "admin_pin="},
      {"\t", "admin_pin=%09"},
      {"\n", "admin_pin=%0A"},
      {"\r", "admin_pin=%0D"},
      {" ", "admin_pin=%20"},
      {"\"", "admin_pin=%22"},
      {",", "admin_pin=%2C"},
      {";", "admin_pin=%3B"},
      {"\\", "admin_pin=%5C"},
      {"a b;c", "admin_pin=a%20b%3Bc"},
      {"  12 ", "admin_pin=%20%2012%20"},
      {"100%20", "admin_pin=100%20"},
      {"=&'/?#:", "admin_pin==&'/?#:"},
      {"äöß€😀", "admin_pin=äöß€😀"},
      {"\x01\x7f", "admin_pin=\x01\x7f"},
  };
  for (const auto& [pin, cookie] : cases) EXPECT_EQ(admin_cookie(pin), cookie) << pin;
}

// The order of the keys is not that of the decoded record: status_msg comes after inet_down, and
// actual_status ("running" here) is left out. The figures are floating point, so 2 is written as
// 2.0, while instance_id stays the integer 7.
TEST(VastaiProgressJson, AllElevenKeysInOrderNullWhenAbsent) {
  StatusResponse with_progress{"starting", 7, "A100", "Boot",
                               StatusResponseProgress{"running", "msg", 1.5, 2, 3, 4, 5, 6}};
  StatusResponse bare{"off", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(progress_from(with_progress)).dump(),
            R"({"vastai_state":"starting","instance_id":7,"gpu":"A100","detail":"Boot",)"
            R"("disk_usage":1.5,"disk_space":2.0,"cpu_util":3.0,"gpu_util":4.0,"inet_down":5.0,)"
            R"("status_msg":"msg","start_date":6.0})");
  EXPECT_EQ(to_json(progress_from(bare)).dump(),
            R"({"vastai_state":"off","instance_id":null,"gpu":null,"detail":null,)"
            R"("disk_usage":null,"disk_space":null,"cpu_util":null,"gpu_util":null,)"
            R"("inet_down":null,"status_msg":null,"start_date":null})");
}

// --- the commands against the double --------------------------------------------------

enum class Which { Start, Stop };

// Lets one test body serve both commands. The 10 s bound is the test's own; a test that needs the
// commands' default time-out has to call them directly.
CommandResult run(Which which, TestApp& t, std::chrono::milliseconds timeout = 10s,
                  StopToken stop = {}) {
  return which == Which::Start ? start_vastai(t.app, stop, timeout)
                               : stop_vastai(t.app, stop, timeout);
}

struct CommandCase {
  const char* name;
  Which which;
  Answer answer;
  CommandResult expected;
  Lines lines;
};

// The expected log is part of each row, because result and log line are worded differently for the
// same failure: "HTTP 500 ..." for the caller, "Start fehlgeschlagen (500 ...)" in the log.
class InstanceCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(InstanceCommand, AnswersAndLogsByStatus) {
  const CommandCase& c = GetParam();
  const std::string path = c.which == Which::Start ? "/api/start" : "/api/stop";
  DashboardDouble dash;
  dash.script(path, c.answer);
  TestApp t;
  set_config(t, dash.base_url(), "1234");

  CommandResult got = run(c.which, t);

  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(log_lines(t), c.lines);
  auto requests = dash.requests();
  // requests() counts all paths, so this also rules out a second try or an extra request to
  // another address of the dashboard.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Cookie"), "admin_pin=1234");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header_count("X-Bridge-Token"), 0u);
  EXPECT_EQ(requests[0].header_count("User-Agent"), 0u);
}

const char* kRequested = "Vast.ai-Instance angefordert — Boot dauert 13–15 Min";
const char* kExisting = "Bestehende Vast.ai-Instance gefunden — verbinde";
// Builds the failed result. The text has to match in full, as results are compared with ==.
CommandResult fails(const char* text) { return std::unexpected(std::string(text)); }

// 409 is where the commands part: for a start it means that an instance exists already and counts
// as success, for a stop it is an error. A successful body is handed on as a JSON string and not
// parsed, so {"id":1} stays text. A body that breaks off counts as empty, not as its first four
// characters, and leaves the outcome to the status. A byte that is not UTF-8, here FF, is replaced
// by EF BF BD, the replacement character U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceCommand,
    ::testing::Values(
        CommandCase{"start_200", Which::Start, Answer{.body = R"({"id":1})"}, Json(R"({"id":1})"),
                    {{"ok", kRequested}}},
        CommandCase{"start_204_empty", Which::Start, Answer{.status = 204}, Json(""), {{"ok", kRequested}}},
        CommandCase{"start_409", Which::Start, Answer{.status = 409, .body = "exists"}, Json("exists"),
                    {{"ok", kExisting}}},
        CommandCase{"start_500_empty", Which::Start, Answer{.status = 500},
                    fails("HTTP 500 Internal Server Error: "),
                    {{"error", "Start fehlgeschlagen (500 Internal Server Error): "}}},
        CommandCase{"start_401", Which::Start, Answer{.status = 401, .body = "PIN falsch"},
                    fails("HTTP 401 Unauthorized: PIN falsch"),
                    {{"error", "Start fehlgeschlagen (401 Unauthorized): PIN falsch"}}},
        CommandCase{"start_unknown_code", Which::Start, Answer{.status = 599, .body = "?"},
                    fails("HTTP 599 <unknown status code>: ?"),
                    {{"error", "Start fehlgeschlagen (599 <unknown status code>): ?"}}},
        CommandCase{"start_2xx_body_breaks_off", Which::Start,
                    Answer{.body = "0123456789", .cut_after = 4}, Json(""), {{"ok", kRequested}}},
        CommandCase{"start_body_not_utf8", Which::Start, Answer{.body = "a\xFFz"},
                    Json("a\xEF\xBF\xBDz"), {{"ok", kRequested}}},
        CommandCase{"stop_200", Which::Stop, Answer{.body = "weg"}, Json("weg"),
                    {{"ok", "Vast.ai-Instance gestoppt"}}},
        CommandCase{"stop_409", Which::Stop, Answer{.status = 409, .body = "no instance"},
                    fails("HTTP 409 Conflict: no instance"),
                    {{"error", "Stop fehlgeschlagen (409 Conflict): no instance"}}},
        CommandCase{"stop_502", Which::Stop, Answer{.status = 502, .body = "<h1>x</h1>"},
                    fails("HTTP 502 Bad Gateway: <h1>x</h1>"),
                    {{"error", "Stop fehlgeschlagen (502 Bad Gateway): <h1>x</h1>"}}},
        CommandCase{"stop_500_body_breaks_off", Which::Stop,
                    Answer{.status = 500, .body = "0123456789", .cut_after = 4},
                    fails("HTTP 500 Internal Server Error: "),
                    {{"error", "Stop fehlgeschlagen (500 Internal Server Error): "}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact bytes on the wire (the double's parser would percent-decode the cookie).
TEST(InstanceCommands, SendExactlyTheCookieHeadersAndBody) {
  const std::string pin = " 1;2 \"x\"";
  // The line breaks on both ends make this match one whole header line, so anything added before
  // or after the cookie fails. The PIN is escaped piece by piece: space to %20, 1, semicolon to
  // %3B, 2, space to %20, quote to %22, x, quote to %22.
  const std::string cookie_line = "\r\nCookie: admin_pin=%201%3B2%20%22x%22\r\n";
  for (Which which : {Which::Start, Which::Stop}) {
    test::RawRequestCapture raw(200, "fein");
    TestApp t;
    // The slash at the end of the base URL must not show up as a double slash in the request lines
    // checked below.
    set_config(t, raw.base_url() + "/", pin);
    EXPECT_EQ(run(which, t), Json("fein"));
    const std::string head = raw.head();
    EXPECT_TRUE(head.starts_with(which == Which::Start ? "POST /api/start HTTP/1.1\r\n"
                                                       : "POST /api/stop HTTP/1.1\r\n"))
        << head;
    EXPECT_NE(head.find(cookie_line), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    // Two bytes are the length of "{}". The body is sent with a known length and at once; the
    // search for "Expect" below makes sure that the client doesn't first ask the server for leave
    // to send it.
    EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Bridge-Token"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    EXPECT_EQ(raw.body(), "{}");
  }

  // The progress fetch is a GET with the same cookie, but it has no body and so must not name a
  // content type. The token is in its config too and must stay out of the request.
  test::RawRequestCapture raw(200, R"({"state":"off"})");
  TestApp t;
  Config cfg = Config::defaults();
  cfg.dashboard_url = raw.base_url();
  cfg.admin_pin = pin;
  cfg.bridge_token = "tok-geheim";
  auto client = std::move(HttpClient::create(10s).value());
  fetch_and_emit_vastai_progress(*client, cfg, t.app);
  const std::string head = raw.head();
  EXPECT_TRUE(head.starts_with("GET /api/status HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find(cookie_line), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Bridge-Token"), std::string::npos) << head;
  EXPECT_EQ(raw.body(), "");
  EXPECT_EQ(t.shell.events().size(), 1u);
}

// "Stoppen" while the bridge runs: the bridge goes on asking the dashboard for a ready
// instance, so a stop that worked says so. Nothing more after a failed stop, after a
// start, or with no bridge running (the table above).
TEST(InstanceCommands, AStopWhileTheBridgeRunsWarnsThatTheBridgeKeepsAsking) {
  // The exact text of the extra warning. It is expected after the "ok" line of the stop, and the
  // order matters because the lists are compared as a whole.
  const std::string asking =
      "Bridge ist noch verbunden und fragt weiter nach einer Vast.ai-Instance — „Bridge stoppen“, wenn keine "
      "mehr laufen soll";
  struct Case {
    Which which;
    Answer answer;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {Which::Stop, Answer{.body = "weg"}, {{"ok", "Vast.ai-Instance gestoppt"}, {"warn", asking}}},
      {Which::Stop, Answer{.status = 502}, {{"error", "Stop fehlgeschlagen (502 Bad Gateway): "}}},
      {Which::Start, Answer{.body = "ok"}, {{"ok", kRequested}}},
  };
  for (const Case& c : cases) {
    DashboardDouble dash;
    dash.script(c.which == Which::Start ? "/api/start" : "/api/stop", c.answer);
    TestApp t;
    set_config(t, dash.base_url());
    StopSource bridge;  // a running bridge's handle, as start_bridge leaves it
    // The slot gets a copy made from the local source. The check on the local one below counts on
    // both sharing one stop state: had the command asked the bridge to stop through the slot, it
    // would show here.
    t.app.state().bridge_stop.with([&](auto& slot) { slot.emplace(bridge); });
    (void)run(c.which, t);
    EXPECT_EQ(log_lines(t), c.lines);
    EXPECT_FALSE(bridge.stop_requested()) << "the bridge is left alone";
    t.app.state().bridge_stop.with([](auto& slot) { slot.reset(); });
  }
}

TEST(InstanceCommands, BlankPinSendsNothing) {
  DashboardDouble dash;
  // Blank means more than ASCII spaces: U+3000 and U+00A0 are white space as well and must be
  // treated like an empty PIN. The command has to give up before any request, with the reason in
  // its result and nothing in the log.
  for (const std::string pin : {"", "   ", "\u3000\u00A0\t"}) {
    for (Which which : {Which::Start, Which::Stop}) {
      TestApp t;
      set_config(t, dash.base_url(), pin);
      EXPECT_EQ(run(which, t), fails("Bitte zuerst Admin-PIN in den erweiterten Einstellungen setzen."));
      EXPECT_TRUE(t.shell.events().empty());
    }
  }
  EXPECT_TRUE(dash.requests().empty());
}

TEST(InstanceCommands, NoResponseFailsWithoutALogLine) {
  DashboardDouble dash;
  dash.script("/api/start", Answer{.delay = 60s});
  dash.script("/api/stop", Answer{.delay = 60s});
  struct Case {
    std::string base;
    std::string pin;
    std::string contains;  // in the client's text
  };
  // An empty contains matches any text, so the time-out row checks only the common prefix. In the
  // last row the string is written in two parts because a hex escape takes in all the hex digits
  // that follow: "\x0134" would be read as one escape and not as \x01 followed by "34".
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1", "1234", "Verbindung zu http://127.0.0.1:1 abgelehnt"},  // nothing listens
      {dash.base_url(), "1234", ""},              // never answers: bounded by the time-out
      {"", "1234", "URL"},                        // no usable URL
      {dash.base_url(), "12\x01" "34", "Cookie"}, // not allowed in a header
  };
  for (const Case& c : cases) {
    for (Which which : {Which::Start, Which::Stop}) {
      TestApp t;
      set_config(t, c.base, c.pin);
      CommandResult got = run(which, t, 300ms);
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_TRUE(got.error().starts_with("Verbindung fehlgeschlagen: ")) << got.error();
      EXPECT_NE(got.error().find(c.contains), std::string::npos) << got.error();
      // The error may name the header that was refused, but it must not quote the value, because
      // the value holds the PIN.
      EXPECT_EQ(got.error().find("12\x01"), std::string::npos) << "the PIN is not shown";
      EXPECT_TRUE(t.shell.events().empty());
    }
  }
  // A request the client gave up on may reach the double only after the client's
  // time-out (a slow machine, a sanitizer): wait for both before counting.
  EXPECT_TRUE(dash.wait_for_requests("/api/start", 1));
  EXPECT_TRUE(dash.wait_for_requests("/api/stop", 1));
  // Of the eight runs only the time-out row gets through, once for each command. The unusable URL
  // and the refused cookie must fail before anything is sent, and the first row goes to a port
  // without a listener.
  EXPECT_EQ(dash.requests().size(), 2u) << "only the two slow requests reached the double";
}

TEST(InstanceCommands, TrailingSlashesGiveTheSamePath) {
  DashboardDouble dash;
  dash.script("/api/start", Answer{.body = "ok"});
  dash.script("/api/stop", Answer{.body = "ok"});
  // Two suffixes with one start and one stop each make four requests. The total below is taken
  // over all paths, so a request that went to "//api/start" would not go unnoticed.
  for (const std::string suffix : {"/", "//"}) {
    TestApp t;
    set_config(t, dash.base_url() + suffix);
    EXPECT_TRUE(run(Which::Start, t).has_value());
    EXPECT_TRUE(run(Which::Stop, t).has_value());
  }
  EXPECT_EQ(dash.requests("/api/start").size(), 2u);
  EXPECT_EQ(dash.requests("/api/stop").size(), 2u);
  EXPECT_EQ(dash.requests().size(), 4u);
}

TEST(InstanceCommands, CrossOriginRedirectLeavesTheCookieBehind) {
  DashboardDouble dash;
  DashboardDouble elsewhere;
  // 307 makes the client repeat the request with the same method and body, which is why "{}" is
  // expected at the second address. The cookie holds the PIN and belongs to the first origin only,
  // so it must be gone. The caller gets the answer of the second address.
  dash.script("/api/start", Answer{.status = 307, .location = elsewhere.base_url() + "/take"});
  elsewhere.script("/take", Answer{.body = "danke"});
  TestApp t;
  set_config(t, dash.base_url());

  EXPECT_EQ(run(Which::Start, t), Json("danke"));
  auto got = elsewhere.requests("/take");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header_count("Cookie"), 0u);
  EXPECT_EQ(got[0].body, "{}");
}

TEST(InstanceCommands, StopCancelsTheRequest) {
  DashboardDouble dash;
  dash.script("/api/start", Answer{.delay = 60s});
  TestApp t;
  set_config(t, dash.base_url());
  StopSource stop;
  std::optional<CommandResult> got;
  std::thread worker([&] { got = start_vastai(t.app, stop.get_token()); });  // the 60 s client
  // The stop is requested only once the double has the request, so that it breaks off an exchange
  // that is under way. Without the stop the join below would last until the 60 s are over.
  ASSERT_TRUE(dash.wait_for_requests("/api/start", 1));
  stop.request_stop();
  worker.join();
  ASSERT_TRUE(got.has_value());
  // A cancelled request uses the same prefix as a failed connection; only the rest of the text
  // tells them apart. got may be read here because the worker has been joined.
  EXPECT_EQ(*got, fails("Verbindung fehlgeschlagen: Abgebrochen"));
}

// --- progress ---------------------------------------------------------------------------

class Progress : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and cfg calls dash.base_url(), so dash
  // has to stay above cfg. gtest builds a new fixture for each test, which gives each one its own
  // double, event list and client.
  DashboardDouble dash;
  TestApp t;
  std::unique_ptr<HttpClient> client = std::move(HttpClient::create(10s).value());
  Config cfg = [this] {
    Config c = Config::defaults();
    c.dashboard_url = dash.base_url() + "/";
    // Spaces and a semicolon, so each fetch in these tests depends on the cookie being escaped
    // before it is sent.
    c.admin_pin = " 1;2 ";
    c.bridge_token = "tok-geheim";
    return c;
  }();

  // Returns all events since the app was made or the shell was last cleared, not just those of
  // this call. A test that fetches repeatedly and wants the events of one fetch has to call
  // clear() in between.
  std::vector<test::RecordedEvent> fetch() {
    fetch_and_emit_vastai_progress(*client, cfg, t.app);
    return t.shell.events();
  }
};

TEST_F(Progress, EmitsTheRecordAsElevenKeys) {
  dash.script("/api/status",
              Answer{.body = R"({"state":"ready","instance_id":99,"gpu":"H100","detail":null,"progress":
                  {"actual_status":"running","disk_usage":40,"disk_space":200.5,"cpu_util":12.5,
                   "gpu_util":80,"inet_down":1e3,"status_msg":"ok","start_date":1700000000}})"});
  auto events = fetch();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "vastai-progress");
  // Whole numbers from the dashboard come out as floating point: 40 as 40.0 and 1e3 as 1000.0.
  // instance_id stays an integer, and the null detail is kept as a key with null.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"vastai_state":"ready","instance_id":99,"gpu":"H100","detail":null,)"
            R"("disk_usage":40.0,"disk_space":200.5,"cpu_util":12.5,"gpu_util":80.0,)"
            R"("inet_down":1000.0,"status_msg":"ok","start_date":1700000000.0})");
  auto requests = dash.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/status");
  EXPECT_EQ(requests[0].header_count("X-Bridge-Token"), 0u);
  EXPECT_EQ(requests[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(Progress, WithoutProgressTheSevenFiguresAreNull) {
  // A progress that is null and one that is missing must give the same event. The fields outside
  // it keep their values; just the figures that come from it turn to null.
  for (const char* body : {R"({"state":"off","instance_id":1,"gpu":"g","detail":"d","progress":null})",
                           R"({"state":"off","instance_id":1,"gpu":"g","detail":"d"})"}) {
    dash.script("/api/status", Answer{.body = body});
    // Without this the second round would find two events, since fetch() returns them all.
    t.shell.clear();
    auto events = fetch();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"vastai_state":"off","instance_id":1,"gpu":"g","detail":"d","disk_usage":null,)"
              R"("disk_space":null,"cpu_util":null,"gpu_util":null,"inet_down":null,)"
              R"("status_msg":null,"start_date":null})");
  }
}

TEST_F(Progress, SilentOnEveryFailure) {
  // An error status wins over a body that would decode, as in the 401 row. Among the 200 answers
  // are a missing state, a negative id, a key given twice and a body that breaks off; each makes
  // the whole record fail, so no half-filled event is sent.
  const std::vector<Answer> failures = {
      Answer{.status = 401, .body = R"({"state":"ready"})"},
      Answer{.status = 500},
      Answer{.body = "not json"},
      Answer{.body = R"({"instance_id":1})"},
      Answer{.body = R"({"state":"ready","instance_id":-1})"},
      Answer{.body = R"({"state":"ready","state":"off"})"},
      Answer{.body = R"({"state":"ready","instance_id":1})", .cut_after = 8},
  };
  for (const Answer& a : failures) {
    dash.script("/api/status", a);
    EXPECT_TRUE(fetch().empty()) << a.status << " " << a.body;
  }
  // One request per entry shows that the silence came from the answers and not from requests that
  // were not made.
  EXPECT_EQ(dash.requests().size(), failures.size());

  cfg.dashboard_url = "http://127.0.0.1:1";
  EXPECT_TRUE(fetch().empty());
  cfg.dashboard_url = dash.base_url();
  cfg.admin_pin = "bad\x01line";
  // The control character can't go into a header, so this fetch fails in the client, and the
  // request count below stays as it was.
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(dash.requests().size(), failures.size()) << "the bad cookie was never sent";
}

TEST_F(Progress, BlankPinSendsNothing) {
  dash.script("/api/status", Answer{.body = R"({"state":"off"})"});
  // U+2003 is an em space, so this PIN is blank although it is not made of ASCII spaces alone. The
  // script above would give a valid answer: an event here would mean that a request went out.
  cfg.admin_pin = " \u2003 ";
  EXPECT_TRUE(fetch().empty());
  EXPECT_TRUE(dash.requests().empty());
}

TEST_F(Progress, ReusesTheCallersConnection) {
  dash.script("/api/status", Answer{.body = R"({"state":"off"})"});
  fetch();
  fetch();
  auto requests = dash.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The same port on the client's side means that both requests came over one connection; a second
  // connection would come from another port. This works because the fixture keeps one client for
  // both fetches.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(t.shell.events().size(), 2u);
}

TEST_F(Progress, ReturnsWhenTheDashboardNeverAnswers) {
  dash.script("/api/status", Answer{.delay = 60s});
  // Takes the place of the fixture's 10 s client. The fetch has no time-out parameter, so the
  // client it is given sets how long it can wait: here 300 ms against an answer held back for 60
  // s.
  client = std::move(HttpClient::create(300ms).value());
  EXPECT_TRUE(fetch().empty());
}

}  // namespace
}  // namespace quorvel
