// What the window shells hand to a page that loads late: the last status, the
// newest log lines and the secrets the store gave late, as the dispatch calls of the
// script the page runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "core/app.h"
#include "shell/event_replay.h"
#include "test_support.h"

namespace quorvel {
namespace {

// The dispatch calls of a replay script, as "event payload" pairs in their order.
std::vector<std::string> calls_in(const std::string& script) {
  std::vector<std::string> out;
  const std::regex call(R"re(window\.__quorvelDispatch\("([a-z-]+)",(.*)\);)re");
  for (std::sregex_iterator it(script.begin(), script.end(), call), end; it != end; ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return out;
}

std::string log_payload(int i) { return R"({"time":"12:00:00","level":"info","msg":"Zeile )" + std::to_string(i) + "\"}"; }

TEST(EventReplay, NothingToHandOverBeforeTheFirstEvent) {
  EventReplay replay;
  EXPECT_EQ(replay.script(), "");
  replay.record("vastai-progress", R"({"vastai_state":"running"})");
  EXPECT_EQ(replay.script(), "") << "progress is not replayed: the next one comes within seconds";
}

TEST(EventReplay, LastStatusAfterTheLogLinesInTheirOrder) {
  EventReplay replay;
  replay.record("status-changed", R"({"state":"polling","message":"Wartet","remote_rtmp":null})");
  replay.record("log-line", log_payload(1));
  replay.record("status-changed", R"({"state":"streaming","message":"Stream aktiv","remote_rtmp":"rtmp://x/y"})");
  replay.record("log-line", log_payload(2));
  EXPECT_EQ(calls_in(replay.script()),
            (std::vector<std::string>{
                "log-line " + log_payload(1),
                "log-line " + log_payload(2),
                R"(status-changed {"state":"streaming","message":"Stream aktiv","remote_rtmp":"rtmp://x/y"})",
            }));
}

TEST(EventReplay, KeepsTheNewestLinesLikeThePage) {
  EventReplay replay;
  for (int i = 1; i <= 205; ++i) replay.record("log-line", log_payload(i));
  const auto calls = calls_in(replay.script());
  ASSERT_EQ(calls.size(), EventReplay::kLogLines);
  EXPECT_EQ(calls.front(), "log-line " + log_payload(6));
  EXPECT_EQ(calls.back(), "log-line " + log_payload(205));
}

TEST(EventReplay, EachInterruptionOnceWithItsLatestPayloadAfterTheStatus) {
  EventReplay replay;
  auto payload = [](int id, const char* end) {
    return R"({"id":)" + std::to_string(id) + R"(,"start":"09:00:00","end":)" + end +
           R"(,"duration_s":0,"cause":"ingest","cause_text":"Ingest nimmt nichts an","actions":"kein Neustart"})";
  };
  replay.record("interruption", payload(1, "null"));
  replay.record("interruption", payload(2, "null"));
  replay.record("interruption", payload(1, R"("09:00:13")"));
  replay.record("interruption", "not json");
  replay.record("status-changed", R"({"state":"streaming","message":"Stream aktiv","remote_rtmp":"rtmp://x/y"})");
  EXPECT_EQ(calls_in(replay.script()),
            (std::vector<std::string>{
                R"(status-changed {"state":"streaming","message":"Stream aktiv","remote_rtmp":"rtmp://x/y"})",
                "interruption " + payload(1, R"("09:00:13")"),
                "interruption " + payload(2, "null"),
            }));
  for (int id = 3; id <= 3 + static_cast<int>(EventReplay::kInterruptions); ++id) replay.record("interruption", payload(id, "null"));
  const auto calls = calls_in(replay.script());
  EXPECT_EQ(calls.size(), 1 + EventReplay::kInterruptions);
  EXPECT_EQ(calls[1], "interruption " + payload(4, "null")) << "the oldest make room";
}

// The strip's curve comes back with a reloaded page: each reading of the last half hour
// with the time it was delivered, the older ones gone, a reading without a rate skipped.
TEST(EventReplay, TheLastHalfHourOfTheIngestsRateWithTheTimesOfDelivery) {
  EventReplay replay;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'500'000'000));
  const auto meter = [](int bps) {
    return R"({"state":"flowing","source_bps":6000000,"ingest_bps":)" + std::to_string(bps) +
           R"(,"silent_s":0,"lag_s":0.0,"source":"server","message":"OBS → Ingest"})";
  };
  EXPECT_EQ(replay.script(), "") << "no reading yet";
  replay.record("relay-meter", meter(5'000'000), t0);
  replay.record("relay-meter", meter(0), t0 + std::chrono::minutes(10));
  replay.record("relay-meter", R"({"state":"unknown"})", t0 + std::chrono::minutes(11));
  replay.record("relay-meter", meter(5'900'000), t0 + std::chrono::minutes(31));
  const auto ms = [&](std::chrono::minutes m) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((t0 + m).time_since_epoch()).count());
  };
  EXPECT_EQ(calls_in(replay.script()),
            (std::vector<std::string>{R"(rate-history {"samples":[[)" + ms(std::chrono::minutes(10)) + ",0],[" +
                                      ms(std::chrono::minutes(31)) + ",5900000]]}"}))
      << "the first reading is older than half an hour by then";
}

TEST(EventReplay, LateSecretsAfterTheStatusOncePerPayload) {
  EventReplay replay;
  replay.record("secrets-loaded", R"(["bridge_token"])");
  replay.record("status-changed", R"({"state":"stopped","message":"Gestoppt","remote_rtmp":null})");
  replay.record("secrets-loaded", R"(["admin_pin"])");
  replay.record("secrets-loaded", R"(["bridge_token"])");
  const std::vector<std::string> expected{
      R"(status-changed {"state":"stopped","message":"Gestoppt","remote_rtmp":null})",
      R"(secrets-loaded ["bridge_token"])",
      R"(secrets-loaded ["admin_pin"])",
  };
  EXPECT_EQ(calls_in(replay.script()), expected);
  EXPECT_EQ(calls_in(replay.script()), expected) << "every later reload hears it too";
}

using namespace std::chrono_literals;

// A window shell while its page reloads: every event goes into the replay and none
// reaches a page, as in the GTK and Cocoa shells until the new page has loaded.
class ReloadingShell final : public Shell {
 public:
  explicit ReloadingShell(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, const Json& payload) noexcept override {
    {
      std::lock_guard lock(mutex_);
      replay_.record(event, dump_compact(payload));
    }
    cv_.notify_all();
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override { return dir_; }

  // The replay the page gets once it has loaded, as soon as it holds `call`.
  std::vector<std::string> replay_with(const std::string& call) {
    std::unique_lock lock(mutex_);
    std::vector<std::string> calls;
    cv_.wait_for(lock, 10s, [&] {
      calls = calls_in(replay_.script());
      return std::ranges::find(calls, call) != calls.end();
    });
    return calls;
  }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  EventReplay replay_;
};

// A request of the page, the way the shells run it: on the ordered lane.
CommandResult request(App& app, std::string name, Json args = Json::object()) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto reply = answer->get_future();
  dispatch_in_order(app, std::move(name), std::move(args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
  if (reply.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("no reply"));
  return reply.get();
}

// The store answers late while the page reloads. The reloaded page asked for its
// settings before the answer, so it shows the token empty: its save must keep the
// entry, and the replay must tell it that the token can now be fetched.
TEST(EventReplay, LateSecretDuringAReloadReachesTheReloadedPage) {
  test::TempDir dir;
  ReloadingShell shell(dir.path());
  test::LateCredentialStore store;
  store.memory.entries = {{"bridge_token", "stored-token"}};
  App app(shell, store);
  app.register_state(std::make_unique<AppState>(load_settings(app)));

  CommandResult shown = request(app, "get_config");
  ASSERT_TRUE(shown) << shown.error();
  Json page = *shown;
  ASSERT_EQ(page["bridge_token"], "");

  store.answer("bridge_token", std::optional<std::string>("stored-token"));
  const std::string heard = R"(secrets-loaded ["bridge_token"])";
  ASSERT_EQ(std::ranges::count(shell.replay_with(heard), heard), 1) << "the reloaded page never hears the answer";

  // The operator saves before the page has fetched the token: the entry stays.
  page["local_rtmp"] = "rtmp://127.0.0.1/live/neu";
  CommandResult saved = request(app, "save_config", {{"cfg", page}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(store.memory.entries.contains("bridge_token")) << "the empty field deleted the entry";
  EXPECT_EQ(store.memory.entries.at("bridge_token"), "stored-token");

  // What the page does on "secrets-loaded": fetch, and fill the field it shows empty.
  CommandResult fetched = request(app, "get_config");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["bridge_token"], "stored-token");
  EXPECT_EQ((*fetched)["local_rtmp"], "rtmp://127.0.0.1/live/neu");

  // Shown now: clearing the field and saving is the operator's choice, and deletes it.
  page["bridge_token"] = "";
  saved = request(app, "save_config", {{"cfg", page}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(store.memory.entries.contains("bridge_token"));
}

}  // namespace
}  // namespace quorvel
