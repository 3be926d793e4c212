// What the window shells hand to a page that loads late: the last status and the
// newest log lines, as the dispatch calls of the script the page runs.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/event_replay.h"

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

}  // namespace
}  // namespace quorvel
