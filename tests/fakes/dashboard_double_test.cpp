// The fake-dashboard program as scripts and the page tests drive it: port on the
// first line, scripting and request log through the control API, HTTP and HTTPS.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "dashboard_double.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Reads one byte per call, so nothing after the newline is taken from the pipe. It blocks until
// the newline comes; at end of file or on an error it returns what it has so far, which is an
// empty string when the program ended without printing.
std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The parameter picks the transport: true runs the program with a certificate over HTTPS, false
// over plain HTTP.
class FakeDashboardProgram : public ::testing::TestWithParam<bool> {};

TEST_P(FakeDashboardProgram, IsScriptedAndReportsItsRequests) {
  const bool tls = GetParam();
  test::TempDir dir;
  std::vector<std::string> args = {"--port", "0"};
  std::optional<std::string> ca;
  if (tls) {
    auto files = test::make_self_signed_cert(dir.path());
    args.insert(args.end(), {"--tls", files.cert.string(), files.key.string()});
    // A self-signed certificate is its own issuer, so the client gets the same file as its CA.
    ca = files.cert.string();
  }
  auto child = Process::spawn(FAKE_DASHBOARD_PATH, args, {Stdio::Null, Stdio::Pipe, Stdio::Inherit});
  ASSERT_TRUE(child.has_value()) << child.error();
  const int out = child->take_stdout();
  const std::string port = first_line(out);
  ::close(out);
  const std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
  auto client = std::move(HttpClient::create(HttpClientOptions{10s, HttpClient::kDefaultMaxBody, ca}).value());

  // Two answers for three GETs: 503 first, then the ready body, which has to serve twice. The GETs
  // must stay in this order, as each takes the next answer.
  auto scripted = client->send(HttpRequest{
      "POST", base + "/__control/script", {{"Content-Type", "application/json"}},
      R"({"path":"/api/instance-info","answers":[{"status":503},)"
      R"({"status":200,"body":"{\"state\":\"ready\"}","delay_ms":10}]})"});
  auto first = client->send(HttpRequest{"GET", base + "/api/instance-info", {{"X-Bridge-Token", "t1"}}, {}});
  auto second = client->send(HttpRequest{"GET", base + "/api/instance-info", {}, {}});
  auto third = client->send(HttpRequest{"GET", base + "/api/instance-info", {}, {}});
  auto log = client->send(HttpRequest{"GET", base + "/__control/requests?path=/api/instance-info", {}, {}});

  // The program is stopped and waited for before the replies are checked, because a failing ASSERT
  // returns from the test at once.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto exited = child->wait();
  ASSERT_TRUE(scripted.has_value()) << scripted.error();
  EXPECT_EQ(scripted->status, 200);
  ASSERT_TRUE(first && second && third && log);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(second->body.value(), R"({"state":"ready"})");
  EXPECT_EQ(third->body.value(), R"({"state":"ready"})") << "the last answer repeats";
  auto requests = parse_json_strict(log->body.value());
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 3u);
  EXPECT_EQ((*requests)[0]["method"], "GET");
  // Sent as X-Bridge-Token but looked up in lower case: the JSON log carries header names in lower
  // case.
  EXPECT_EQ((*requests)[0]["headers"]["x-bridge-token"], "t1");
  ASSERT_TRUE(exited.has_value());
  // Code 0 shows that the program handles the signal; by default SIGTERM would kill it without an
  // exit code.
  EXPECT_EQ(exited->code, 0) << "SIGTERM ends it cleanly";
}

INSTANTIATE_TEST_SUITE_P(Transport, FakeDashboardProgram, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

}  // namespace
}  // namespace quorvel
