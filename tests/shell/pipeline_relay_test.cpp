// The Mac shell's relay of the page's pipeline reads, against the pipeline double on
// loopback.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "dashboard_double.h"
#include "test_support.h"
#include "media.h"
#include "pipeline_double.h"
#include "shell/pipeline_relay.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Scheme, host and port decide, not the text of the base: the first base has the path /pipeline/,
// yet /status beside it is allowed. Comparing beginnings would let through a host that merely
// starts with the base's host name, and searching would accept a base quoted in a query.
TEST(PipelineRelay, AllowsOnlyTheOriginsOfTheBases) {
  const std::vector<std::string> bases = {"http://10.0.0.5:8080/pipeline/", "https://pipeline.quorvel.example"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://10.0.0.5:8080/status", true},
      {"http://10.0.0.5:8080/pipeline/languages?x=1", true},
      {"HTTP://10.0.0.5:8080/status", true},                  // scheme case does not matter
      {"https://pipeline.quorvel.example/status", true},
      {"https://PIPELINE.quorvel.example:443/status", true},  // the default port is the port
      {"http://10.0.0.5:8081/status", false},                 // another port
      {"https://10.0.0.5:8080/status", false},                // another scheme
      {"http://pipeline.quorvel.example/status", false},
      {"https://pipeline.quorvel.example.evil.test/status", false},
      {"https://evil.test/?https://pipeline.quorvel.example", false},
      {"http://user:pw@10.0.0.5:8080/status", false},         // no credentials in relayed URLs
      {"file:///etc/passwd", false},
      {"app://localhost/index.html", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_allows(c.url, bases), c.allowed) << c.url;
  // No bases, or only ones that are not URLs, allow nothing.
  EXPECT_FALSE(relay_allows("http://10.0.0.5:8080/status", {}));
  EXPECT_FALSE(relay_allows("http://10.0.0.5:8080/status", {"", "not a url"}));
}

// The Mac shell keeps the pipeline URL from the page's own commands instead of asking the
// command lane at every read: what each command's arguments and answer tell.
TEST(PipelineRelay, PipelineUrlFollowsTheSettingsCommands) {
  using Result = std::expected<Json, std::string>;
  // A save carries the URL in its arguments, under "cfg"; a get carries it at the top level of its
  // answer. This value serves the failed save and the foreign command as well, so there a usable
  // URL is present and must still be ignored.
  const Json saved = Json{{"cfg", {{"local_rtmp", "rtmp://127.0.0.1:1935/live/x"}, {"pipeline_url", "http://10.0.0.7:8000"}}}};
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Result result;
    // No value means the command told nothing about the URL. An empty string is news of its own: a
    // successful save without a URL selects the default, whereas a get answer without one tells
    // nothing.
    std::optional<std::string> expected;
  } cases[] = {
      {"get_config", "get_config", Json::object(), Json{{"pipeline_url", "https://p.example:8443"}}, "https://p.example:8443"},
      {"save_config", "save_config", saved, Json(nullptr), "http://10.0.0.7:8000"},
      {"save_config_without_url_is_the_default", "save_config", Json{{"cfg", {{"local_rtmp", "x"}}}}, Json(nullptr), ""},
      {"failed_save_tells_nothing", "save_config", saved, std::unexpected(std::string("Speichern fehlgeschlagen")), std::nullopt},
      {"failed_get_tells_nothing", "get_config", Json::object(), std::unexpected(std::string("x")), std::nullopt},
      {"other_command", "start_bridge", saved, Json{{"pipeline_url", "http://evil.example"}}, std::nullopt},
      {"get_config_without_url", "get_config", Json::object(), Json{{"local_rtmp", "x"}}, std::nullopt},
      {"url_not_a_string", "get_config", Json::object(), Json{{"pipeline_url", 7}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipeline_url_after(c.command, c.args, c.result), c.expected) << c.name;
  }
}

class PipelineRelayRead : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use `pipeline`
  // unchecked. The base ends in a slash while the tests append their paths to the bare
  // `base_url()`; the origin check must not mind.
  void SetUp() override {
    auto started = test::PipelineDouble::start();
    ASSERT_TRUE(started) << started.error();
    pipeline = std::move(*started);
    bases = {pipeline->base_url() + "/"};
  }
  // One read through a relay of its own, waited for.
  static Json relay_read(const std::string& url, const std::vector<std::string>& bases,
                         std::chrono::milliseconds timeout = kRelayTimeout) {
    // The wait has no limit of its own and relies on the relay answering exactly once, be it a
    // reply, a refusal or an error. No answer would block here, and a second one would make
    // `set_value` throw.
    PipelineRelay relay(timeout);
    std::promise<Json> answer;
    relay.read(url, bases, [&answer](Json j) { answer.set_value(std::move(j)); });
    return answer.get_future().get();
  }
  std::unique_ptr<test::PipelineDouble> pipeline;
  std::vector<std::string> bases;
};

// A 404 is an answer like any other: status and body reach the page, not an error. The body is
// passed on as text, so the JSON is compared as a string, keys in the order given.
TEST_F(PipelineRelayRead, AnswersWithTheServicesStatusAndBody) {
  pipeline->set_json("/status", {{"turns", 12}, {"text", "Hörer äöü"}});
  pipeline->set("/languages", {404, "nicht da", "text/plain"});
  const Json ok = relay_read(pipeline->base_url() + "/status", bases);
  EXPECT_EQ(ok, (Json{{"status", 200}, {"body", R"({"turns":12,"text":"Hörer äöü"})"}})) << ok.dump();
  const Json missing = relay_read(pipeline->base_url() + "/languages", bases);
  EXPECT_EQ(missing, (Json{{"status", 404}, {"body", "nicht da"}})) << missing.dump();
  const auto seen = pipeline->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.has_body);
  }
}

TEST_F(PipelineRelayRead, RefusesOtherOriginsWithoutARequest) {
  pipeline->set_json("/status", {{"turns", 1}});
  // The same server under another name is another origin.
  const std::string other = "http://localhost:" + std::to_string(pipeline->port()) + "/status";
  EXPECT_EQ(relay_read(other, bases), (Json{{"refused", true}}));
  // An empty list of bases refuses even the service's own address.
  EXPECT_EQ(relay_read(pipeline->base_url() + "/status", {}), (Json{{"refused", true}}));
  // The double saw nothing, so both refusals came before a request was sent.
  EXPECT_TRUE(pipeline->requests().empty());
}

TEST_F(PipelineRelayRead, NoAnswerIsAnError) {
  pipeline->set("/slow", {200, "{}", "application/json", 2000ms});
  pipeline->set("/cut", {200, std::string(100000, 'x'), "text/plain", 0ms, true});
  // One byte over the limit must give an error, not a shortened body.
  pipeline->set("/huge", {200, std::string(kRelayMaxBody + 1, 'x'), "text/plain"});
  for (const char* path : {"/slow", "/cut", "/huge"}) {
    const Json reply = relay_read(pipeline->base_url() + path, bases, 300ms);
    // An error reply carries no status, so the page cannot take part of a body for a response.
    EXPECT_TRUE(reply.contains("error") && !reply.contains("status")) << path << ": " << reply.dump();
  }
  // The closed address is passed as its own base; otherwise the read would be refused for its
  // origin and never try to connect.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  const Json reply = relay_read(closed + "/status", {closed}, 1000ms);
  EXPECT_TRUE(reply.contains("error")) << reply.dump();
}

// The window's relay: reads on threads of their own, the connection kept for the next.
class PipelineRelayThreads : public ::testing::Test {
 protected:
  // Starts a read; its answer arrives in the future.
  std::future<Json> read(PipelineRelay& relay, const std::string& path) {
    // The callback shares ownership of the promise because this function returns before the answer
    // comes.
    auto promise = std::make_shared<std::promise<Json>>();
    auto answer = promise->get_future();
    relay.read(service.base_url() + path, {service.base_url()}, [promise](Json j) { promise->set_value(std::move(j)); });
    return answer;
  }
  // The tests create their relays in the test body, so a relay and its reads end before this
  // service does.
  test::DashboardDouble service;
};

// Each read waits for the answer to the one before, so the connection is free again when the next
// begins. The service sees the client's port, and the same port three times shows the same
// connection.
TEST_F(PipelineRelayThreads, ReadsInTurnShareOneConnection) {
  service.script("/status", test::Answer{.body = R"({"current_turn":3})"});
  PipelineRelay relay;
  for (int i = 0; i < 3; ++i) {
    auto answer = read(relay, "/status");
    // The bounded wait turns a missing answer into a failure; `get` alone would block.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), (Json{{"status", 200}, {"body", R"({"current_turn":3})"}}));
  }
  const auto seen = service.requests("/status");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
  // Nothing a browser would add: the service sees the core's plain GET.
  for (const auto& r : seen) {
    EXPECT_FALSE(r.header("Origin")) << "Origin sent";
    EXPECT_FALSE(r.header("Cookie")) << "Cookie sent";
    EXPECT_FALSE(r.header("User-Agent")) << "User-Agent sent";
  }
}

TEST_F(PipelineRelayThreads, AHangingReadHoldsUpNoOther) {
  service.script("/hang", test::Answer{.body = "{}", .delay = 30s});
  service.script("/languages", test::Answer{.body = R"({"languages":[]})"});
  PipelineRelay relay(2s);
  auto hanging = read(relay, "/hang");
  // The first read must have reached the service before the second starts, or the test would not
  // show the two overlapping.
  ASSERT_TRUE(test::eventually([&] { return service.requests("/hang").size() == 1; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  auto other = read(relay, "/languages");
  // The limit of 1 s is below the relay's time-out of 2 s, so a second read that was only let
  // through when the first timed out would fail here.
  ASSERT_EQ(other.wait_for(1s), std::future_status::ready) << "the second read waited for the first";
  EXPECT_EQ(other.get()["status"], 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The hanging one ends with the time-out, as an error.
  ASSERT_EQ(hanging.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(hanging.get().contains("error"));
}

TEST_F(PipelineRelayThreads, RefusedAtOnceAndCancelledAtTheEnd) {
  service.script("/hang", test::Answer{.body = "{}", .delay = 30s});
  // Held in an optional so that the test can destroy the relay at a chosen moment, with a read
  // still under way.
  std::optional<PipelineRelay> relay(std::in_place);
  Json refused;
  relay->read("http://localhost:" + std::to_string(service.port()) + "/status", {service.base_url()},
              [&](Json j) { refused = std::move(j); });
  // Compared without any wait: the callback must have run inside `read`, or `refused` would still
  // be null.
  EXPECT_EQ(refused, (Json{{"refused", true}})) << "answered on the calling thread";
  auto hanging = read(*relay, "/hang");
  ASSERT_TRUE(test::eventually([&] { return service.requests("/hang").size() == 1; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  // The relay's end stops the read; its answer has come before the destructor returns.
  relay.reset();
  // The service holds its answer back for 30 s, so ending within 2 s shows that the read was
  // broken off, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A wait of zero only polls: the answer has to be there already. It is an error like that of a
  // time-out, so whoever waits for the read is not left hanging.
  ASSERT_EQ(hanging.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(hanging.get().contains("error"));
  // The refused read at the start asked for /status, and no such request ever reached the service.
  EXPECT_TRUE(service.requests("/status").empty());
}

}  // namespace
}  // namespace quorvel
