/*
 * Checks how the dashboard's two JSON records are decoded and how one readiness poll sorts an HTTP
 * exchange into its outcomes. The decoding tables hand a body text straight to a decoder and
 * expect either a full record or a failure. The poll tests use a real HTTP client against a local
 * double: a test scripts the answer for a path, polls, and then reads back the requests the double
 * recorded. So both sides are checked, the outcome the caller gets and what the dashboard was
 * sent.
 */
#include <gtest/gtest.h>

#include "dashboard/dashboard_api.h"
#include "dashboard_double.h"

namespace quorvel {

// This stands in quorvel and not in the unnamed namespace below, because argument-dependent lookup
// from gtest would not find it there. "<absent>" keeps a missing URL apart from an empty one in
// the output.
void PrintTo(const InstanceInfo& i, std::ostream* os) {
  *os << "{" << i.state << ", " << i.rtmp_url.value_or("<absent>") << "}";
}

namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::DashboardDouble;

// --- InstanceInfo ---------------------------------------------------------------------

struct InfoCase {
  const char* name;
  std::string body;
  std::optional<InstanceInfo> expected;  // nullopt: the decode fails
};

class DecodeInstanceInfo : public ::testing::TestWithParam<InfoCase> {};

// Runs one row. The ASSERT has to come before the dereference, since a failed decode holds an
// error text and no record.
TEST_P(DecodeInstanceInfo, FollowsTheRecordRules) {
  const InfoCase& c = GetParam();
  auto decoded = decode_instance_info(c.body);
  if (c.expected) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, *c.expected);
  } else {
    EXPECT_FALSE(decoded.has_value()) << c.body;
  }
}

// The rows fix these rules: state must be there and be a string, and it keeps its letter case
// ("Ready" stays "Ready"). A missing rtmp_url and a null one both decode to an absent value, but
// one of another type fails the record. Unknown keys are skipped, yet a key given twice is refused
// even inside a skipped part, as in {"x":{"a":1,"a":2}}. White space around the object is fine,
// other trailing text is not.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeInstanceInfo,
    ::testing::Values(
        InfoCase{"ready_with_url", R"({"state":"ready","rtmp_url":"rtmp://10.0.0.1/live/k"})",
                 InstanceInfo{"ready", "rtmp://10.0.0.1/live/k"}},
        InfoCase{"url_missing", R"({"state":"ready"})", InstanceInfo{"ready", std::nullopt}},
        InfoCase{"url_null", R"({"state":"ready","rtmp_url":null})", InstanceInfo{"ready", std::nullopt}},
        InfoCase{"unknown_keys_anywhere",
                 R"({"x":[1,{"y":null}],"state":"starting","z":true,"rtmp_url":"u","w":1.5})",
                 InstanceInfo{"starting", "u"}},
        InfoCase{"white_space_around", " \n{\"state\":\"Ready\"}\n ", InstanceInfo{"Ready", std::nullopt}},
        InfoCase{"state_missing", R"({"rtmp_url":"rtmp://x"})", std::nullopt},
        InfoCase{"state_null", R"({"state":null})", std::nullopt},
        InfoCase{"state_not_a_string", R"({"state":1})", std::nullopt},
        InfoCase{"url_not_a_string", R"({"state":"ready","rtmp_url":["a"]})", std::nullopt},
        InfoCase{"state_twice", R"({"state":"off","state":"ready"})", std::nullopt},
        InfoCase{"url_twice", R"({"state":"ready","rtmp_url":"a","rtmp_url":"b"})", std::nullopt},
        InfoCase{"key_twice_in_ignored_part", R"({"state":"ready","x":{"a":1,"a":2}})", std::nullopt},
        InfoCase{"array", R"([{"state":"ready"}])", std::nullopt},
        InfoCase{"null_document", "null", std::nullopt},
        InfoCase{"empty", "", std::nullopt},
        InfoCase{"cut_short", R"({"state":"rea)", std::nullopt},
        InfoCase{"trailing_text", R"({"state":"ready"} x)", std::nullopt},
        InfoCase{"html", "<html>502</html>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- StatusResponse -------------------------------------------------------------------

StatusResponse status(std::string state, std::optional<std::uint64_t> id = std::nullopt,
                      std::optional<StatusResponseProgress> progress = std::nullopt) {
  // The two fixed nullopt values are gpu and detail, so this helper only serves rows in which both
  // are absent.
  return StatusResponse{std::move(state), id, std::nullopt, std::nullopt, std::move(progress)};
}

struct StatusCase {
  const char* name;
  std::string body;
  std::optional<StatusResponse> expected;
};

class DecodeStatusResponse : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DecodeStatusResponse, FollowsTheRecordRules) {
  const StatusCase& c = GetParam();
  auto decoded = decode_status_response(c.body);
  if (c.expected) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The comparison sits inside EXPECT_TRUE, so a mismatch prints the body that was decoded and
    // not the two records.
    EXPECT_TRUE(*decoded == *c.expected) << c.body;
  } else {
    EXPECT_FALSE(decoded.has_value()) << c.body;
  }
}

// The progress values follow the order actual_status, status_msg, disk_usage, disk_space,
// cpu_util, gpu_util, inet_down, start_date. The figures all differ, so two swapped fields would
// show, and the 0.0 for gpu_util checks that a zero is not taken for an absent value.
const StatusResponse kFull{
    "starting", 4711, "RTX 4090", "Boot",
    StatusResponseProgress{"loading", "pulling image", 12.5, 100.0, 3.0, 0.0, 55.25, 1700000000.5}};

// instance_id is accepted only as a plain integer from 0 to 18446744073709551615, the largest
// 64-bit value; one more is refused, and so are 5.0 and 1e3 although they are whole numbers. The
// figures are floating point and take integers too: 100 becomes 100.0. An empty progress object is
// present with all its fields absent, which is not the same as a null progress, where the whole
// part is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeStatusResponse,
    ::testing::Values(
        StatusCase{"full",
                   R"({"state":"starting","instance_id":4711,"gpu":"RTX 4090","detail":"Boot",
                      "progress":{"actual_status":"loading","status_msg":"pulling image",
                      "disk_usage":12.5,"disk_space":100,"cpu_util":3,"gpu_util":0,
                      "inet_down":55.25,"start_date":1700000000.5,"extra":"x"},"more":1})",
                   kFull},
        StatusCase{"state_only", R"({"state":"off"})", status("off")},
        StatusCase{"nulls_are_absent",
                   R"({"state":"off","instance_id":null,"gpu":null,"detail":null,"progress":null})",
                   status("off")},
        StatusCase{"progress_empty", R"({"state":"starting","progress":{}})",
                   status("starting", std::nullopt, StatusResponseProgress{})},
        StatusCase{"progress_nulls", R"({"state":"s","progress":{"cpu_util":null,"status_msg":null}})",
                   status("s", std::nullopt, StatusResponseProgress{})},
        StatusCase{"instance_id_zero", R"({"state":"s","instance_id":0})", status("s", 0)},
        StatusCase{"instance_id_max", R"({"state":"s","instance_id":18446744073709551615})",
                   status("s", 18446744073709551615ull)},
        StatusCase{"instance_id_negative", R"({"state":"s","instance_id":-1})", std::nullopt},
        StatusCase{"instance_id_fraction", R"({"state":"s","instance_id":1.5})", std::nullopt},
        StatusCase{"instance_id_float_form", R"({"state":"s","instance_id":5.0})", std::nullopt},
        StatusCase{"instance_id_exponent", R"({"state":"s","instance_id":1e3})", std::nullopt},
        StatusCase{"instance_id_too_big", R"({"state":"s","instance_id":18446744073709551616})",
                   std::nullopt},
        StatusCase{"instance_id_string", R"({"state":"s","instance_id":"12"})", std::nullopt},
        StatusCase{"gpu_number", R"({"state":"s","gpu":4090})", std::nullopt},
        StatusCase{"figure_string", R"({"state":"s","progress":{"cpu_util":"3"}})", std::nullopt},
        StatusCase{"figure_bool", R"({"state":"s","progress":{"disk_usage":true}})", std::nullopt},
        StatusCase{"progress_array", R"({"state":"s","progress":[]})", std::nullopt},
        StatusCase{"progress_key_twice", R"({"state":"s","progress":{"gpu_util":1,"gpu_util":2}})",
                   std::nullopt},
        StatusCase{"state_missing", R"({"instance_id":1,"progress":{}})", std::nullopt},
        StatusCase{"not_json", "Bad Gateway", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the readiness poll -----------------------------------------------------------------

Config config_for(const std::string& base, std::string token = "tok-123") {
  // The PIN is set although the poll must not use it: only then does the check for zero Cookie
  // headers in the Poll test say something.
  Config cfg = Config::defaults();
  cfg.dashboard_url = base;
  cfg.bridge_token = std::move(token);
  cfg.admin_pin = "1234";
  return cfg;
}

// value() throws when no client could be made, so a test ends there instead of going on without
// one. Tests that wait for a time-out pass a short one.
std::unique_ptr<HttpClient> client(std::chrono::milliseconds timeout = 10s) {
  return std::move(HttpClient::create(timeout).value());
}

struct PollCase {
  const char* name;
  Answer answer;
  PollOutcome expected;
  // Bytes of padding in a ready answer's body, built in the test rather than in the
  // table: gtest copies a table's values several times in every test process.
  size_t pad = 0;
};

// Each row gets its own double and client, so no recorded request carries over from one row to the
// next.
class Poll : public ::testing::TestWithParam<PollCase> {};

TEST_P(Poll, TellsTheOutcomesApart) {
  const PollCase& c = GetParam();
  DashboardDouble dash;
  Answer answer = c.answer;
  // The padded body is valid JSON and would decode as ready, because "pad" is just an unknown key.
  // Its size alone must make it fail: 9 << 20 is 9437184 bytes, against a bound of 8388608.
  if (c.pad) answer.body = R"({"state":"ready","pad":")" + std::string(c.pad, 'x') + "\"}";
  dash.script("/api/instance-info", answer);
  auto http = client();

  PollOutcome got = poll_instance_info(*http, config_for(dash.base_url()));

  // The kind of outcome is compared first and ends the test if it differs, because std::get below
  // throws when the expected value holds another alternative. PollBadBody carries nothing more to
  // compare.
  ASSERT_EQ(got.index(), c.expected.index());
  if (auto* s = std::get_if<PollStatus>(&got)) {
    EXPECT_EQ(s->status, std::get<PollStatus>(c.expected).status);
  }
  if (auto* i = std::get_if<InstanceInfo>(&got)) {
    EXPECT_EQ(*i, std::get<InstanceInfo>(c.expected));
  }
  auto requests = dash.requests("/api/instance-info");
  // Exactly one request in every row, so a poll does not try again by itself, not even after a 502
  // or a body that breaks off.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("X-Bridge-Token"), "tok-123");
  EXPECT_EQ(requests[0].header_count("Cookie"), 0u);
  EXPECT_EQ(requests[0].body, "");
}

// The status is looked at before the body: 401 gives PollStatus even though its body says ready,
// while 202 is a success and its body is decoded. A body that breaks off after the headers arrived
// counts as a bad body and not as no response.
INSTANTIATE_TEST_SUITE_P(
    Table, Poll,
    ::testing::Values(
        PollCase{"ready", Answer{.body = R"({"state":"ready","rtmp_url":"rtmp://i/live"})"},
                 InstanceInfo{"ready", "rtmp://i/live"}},
        PollCase{"not_ready", Answer{.status = 202, .body = R"({"state":"booting"})"},
                 InstanceInfo{"booting", std::nullopt}},
        PollCase{"unauthorized", Answer{.status = 401, .body = R"({"state":"ready"})"}, PollStatus{401}},
        PollCase{"not_found", Answer{.status = 404}, PollStatus{404}},
        PollCase{"bad_gateway", Answer{.status = 502, .body = "<html>"}, PollStatus{502}},
        PollCase{"undecodable", Answer{.body = R"({"rtmp_url":"x"})"}, PollBadBody{}},
        PollCase{"not_json", Answer{.body = "ok"}, PollBadBody{}},
        PollCase{"body_breaks_off", Answer{.body = R"({"state":"ready","rtmp_url":"rtmp://i/live"})",
                                           .cut_after = 10},
                 PollBadBody{}},
        // Over the client's 8 MiB bound: refused, not read into memory without end.
        PollCase{"body_too_large", Answer{}, PollBadBody{}, /*pad=*/9u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PollInstanceInfo, TrailingSlashesGiveTheSameRequest) {
  DashboardDouble dash;
  dash.script("/api/instance-info", Answer{.body = R"({"state":"off"})"});
  auto http = client();
  // All three forms of the base URL must lead to one path. Below, requests() is called without a
  // path, so a request to something like "//api/instance-info" would be seen and fail the
  // comparison.
  for (const std::string suffix : {"", "/", "//"}) {
    EXPECT_TRUE(std::holds_alternative<InstanceInfo>(
        poll_instance_info(*http, config_for(dash.base_url() + suffix))));
  }
  auto requests = dash.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.path, "/api/instance-info");
}

TEST(PollInstanceInfo, EmptyTokenIsStillSentAndATokenWithLineBreaksNever) {
  DashboardDouble dash;
  dash.script("/api/instance-info", Answer{.status = 401});
  auto http = client();

  EXPECT_TRUE(std::holds_alternative<PollStatus>(poll_instance_info(*http, config_for(dash.base_url(), ""))));
  // A line break inside a header value would end the header and turn the rest into one of its own,
  // here "X-Admin: 1". The poll must report this as no response, with an error text, and send
  // nothing.
  PollOutcome injected =
      poll_instance_info(*http, config_for(dash.base_url(), "tok\r\nX-Admin: 1"));

  ASSERT_TRUE(std::holds_alternative<PollNoResponse>(injected));
  EXPECT_FALSE(std::get<PollNoResponse>(injected).error.empty());
  EXPECT_EQ(dash.requests().size(), 1u) << "only the empty-token poll reached the dashboard";
}

TEST(PollInstanceInfo, NoServerAndNoAnswerAreNoResponse) {
  DashboardDouble dash;
  dash.script("/api/instance-info", Answer{.delay = 60s});
  // 300 ms against an answer held back for 60 s, so the first poll ends by the client's time-out.
  // The second has no server listening and the third no URL to ask; neither gets as far as an HTTP
  // status.
  auto http = client(300ms);
  EXPECT_TRUE(std::holds_alternative<PollNoResponse>(poll_instance_info(*http, config_for(dash.base_url()))));
  EXPECT_TRUE(std::holds_alternative<PollNoResponse>(poll_instance_info(*http, config_for("http://127.0.0.1:1"))));
  EXPECT_TRUE(std::holds_alternative<PollNoResponse>(poll_instance_info(*http, config_for(""))));
}

TEST(PollInstanceInfo, CrossOriginRedirectLeavesTheTokenBehind) {
  DashboardDouble dash;
  DashboardDouble elsewhere;
  // The second double has a base URL of its own, so following this redirect leaves the first
  // origin. The request must still arrive there, only without the token.
  dash.script("/api/instance-info", Answer{.status = 302, .location = elsewhere.base_url() + "/x"});
  elsewhere.script("/x", Answer{.body = R"({"state":"off"})"});
  auto http = client();

  EXPECT_TRUE(std::holds_alternative<InstanceInfo>(poll_instance_info(*http, config_for(dash.base_url()))));
  ASSERT_EQ(elsewhere.requests("/x").size(), 1u);
  EXPECT_EQ(elsewhere.requests("/x")[0].header_count("X-Bridge-Token"), 0u);
}

TEST(PollInstanceInfo, StopEndsAPollInFlight) {
  DashboardDouble dash;
  dash.script("/api/instance-info", Answer{.delay = 60s});
  // The time-out is longer than the 60 s delay, so it can't be what ends the poll. If the stop
  // were ignored, an answer with an empty body would arrive at last and the outcome would not be
  // PollNoResponse.
  auto http = client(120s);
  StopSource stop;
  std::optional<PollOutcome> got;
  std::thread poller([&] { got = poll_instance_info(*http, config_for(dash.base_url()), stop.get_token()); });
  // Waits until the double has the request, so that the stop meets a poll in flight and not one
  // that has yet to begin.
  ASSERT_TRUE(dash.wait_for_requests("/api/instance-info", 1));
  stop.request_stop();
  // got is written by the other thread and has no lock; it may be read only after this join.
  poller.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<PollNoResponse>(*got));
}

}  // namespace
}  // namespace quorvel
