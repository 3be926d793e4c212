// The pipeline double as other tests use it: the fake-pipeline process with a
// scenario file, its control API, and the cross-origin headers the page needs.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "pipeline_double.h"
#include "platform/process.h"

namespace quorvel {
namespace {

// Returns the text before the first newline, dropping anything read after it. On end of file, a
// read error or the deadline it returns what has arrived, possibly nothing.
std::string first_line(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short 100 ms polls bring the loop back to its deadline check even when the child stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    got.append(c, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

// Runs a fresh fake-pipeline process for each test, so scripts and records made by one test cannot
// reach another.
class FakePipelineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spawned = Process::spawn(FAKE_PIPELINE, {"--port", "0", "--scenario", PIPELINE_SESSION},
                                  SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Inherit});
    ASSERT_TRUE(spawned) << spawned.error();
    process.emplace(std::move(*spawned));
    const int out = process->take_stdout();
    // The child prints its port only after loading the scenario, so once this line is here,
    // requests find the scripted answers.
    const std::string port = first_line(out);
    ::close(out);
    ASSERT_FALSE(port.empty()) << "no port line";
    client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(port));
  }
  void TearDown() override {
    // Empty when the spawn failed, as TearDown still runs after a fatal failure in SetUp.
    if (!process) return;
    // Signals only a child that has not yet exited; EndsOnSigterm has already waited for its own,
    // and that pid may no longer be the child's.
    if (auto status = process->try_wait(); status && !status->has_value()) {
      ::kill(process->pid(), SIGTERM);
    }
    (void)process->wait();
  }
  std::optional<Process> process;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(FakePipelineProcess, ServesTheScenarioWithCrossOriginHeader) {
  auto status = client->Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(nlohmann::json::parse(status->body)["session_id"], "2026-12-15/abend");

  auto diag = client->Get("/diag");
  ASSERT_TRUE(diag);
  // Raw bodies go out byte for byte (here: keys deliberately unsorted).
  EXPECT_TRUE(diag->body.starts_with("{\"sticky_langs\": [\"en\", \"fr\"], \"gpu\""));

  // The header is a server default, so a page on another origin can read the 404 too.
  auto unscripted = client->Get("/nothing");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);
  EXPECT_EQ(unscripted->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(FakePipelineProcess, AnswersPreflights) {
  httplib::Headers headers{{"Origin", "app://localhost"}, {"Access-Control-Request-Method", "GET"}};
  auto preflight = client->Options("/languages", headers);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("GET"), std::string::npos);
}

// The steps build on each other: the request list must hold just the one GET made so far, and the
// reset must also drop answers that came from the scenario file.
TEST_F(FakePipelineProcess, ControlApiScriptsRecordsAndResets) {
  auto scripted = client->Post("/__control/script",
                               R"({"path":"/languages","status":503,"json":{"languages":[]}})",
                               "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200) << scripted->body;
  // Answers are looked up by path alone, so the script for `/languages` also serves this URL,
  // while the query shows up in the record.
  auto languages = client->Get("/languages?x=1");
  ASSERT_TRUE(languages);
  EXPECT_EQ(languages->status, 503);
  EXPECT_EQ(languages->body, R"({"languages":[]})");

  // Both `json` and `body` are given, which the exactly-one rule refuses.
  auto bad = client->Post("/__control/script", R"({"path":"/status","json":1,"body":"x"})",
                          "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto seen = client->Get("/__control/requests");
  ASSERT_TRUE(seen);
  // A single entry proves that neither the two control POSTs nor this control GET were recorded.
  EXPECT_EQ(nlohmann::json::parse(seen->body),
            nlohmann::json::parse(R"([{"method":"GET","path":"/languages","query":"x=1"}])"));

  ASSERT_TRUE(client->Post("/__control/reset", "", "application/json"));
  auto status = client->Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404);
}

// The process takes SIGTERM through sigwait and returns from main, so it ends with code 0 instead
// of being killed by the signal.
TEST_F(FakePipelineProcess, EndsOnSigterm) {
  ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(FakePipelineOptions, RejectsAnUnusableScenario) {
  // One file cannot be opened, the other is the executable itself, which opens but is not JSON.
  // Both must end with 1, not the 2 of a usage error.
  for (const char* scenario : {"/nonexistent/scenario.json", FAKE_PIPELINE}) {
    auto spawned = Process::spawn(FAKE_PIPELINE, {"--scenario", scenario},
                                  SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(spawned);
    auto status = spawned->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << scenario;
  }
}

TEST(PipelineDoubleDelay, StopCutsADelayedAnswerShort) {
  auto pipeline = test::PipelineDouble::start();
  ASSERT_TRUE(pipeline);
  (*pipeline)->set("/status", {200, "{}", "application/json", std::chrono::minutes(10)});
  // The request blocks until it is answered, so it needs its own thread while the test calls
  // stop().
  std::thread caller([port = (*pipeline)->port()] {
    httplib::Client c("127.0.0.1", port);
    // Longer than the ten-minute delay, so the client giving up cannot be what ends the request.
    c.set_read_timeout(std::chrono::minutes(20));
    (void)c.Get("/status");
  });
  while ((*pipeline)->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*pipeline)->stop();  // would wait ten minutes if the delay were not interruptible
  caller.join();
}

}  // namespace
}  // namespace quorvel
