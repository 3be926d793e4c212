// The record between the core and the shell: every event passes through unchanged and
// in order, the decision's events come after the one that caused them, and the alert
// comes from the record's own watch when no further event does.
#include "core/interruption_record.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

Json status(std::string state, std::string message) {
  return Json{{"state", state}, {"message", message}, {"remote_rtmp", nullptr}};
}
Json flowing() {
  return Json{{"state", "flowing"}, {"source_bps", 1}, {"ingest_bps", 1}, {"silent_s", 0}, {"message", "x"}};
}

class InterruptionRecordTest : public ::testing::Test {
 protected:
  // A clock the test moves: the alert's five seconds pass at once.
  Moment now() const {
    const auto offset = std::chrono::milliseconds(offset_ms.load());
    return {start.steady + offset, start.wall + offset};
  }
  test::TempDir dir;
  test::RecordingShell shell{dir.path()};
  Runtime runtime;
  const Moment start = Moment::now();
  std::atomic<long> offset_ms{0};
  InterruptionRecord record{shell, runtime, [this] { return now(); }};
};

std::vector<std::string> names(const std::vector<test::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST_F(InterruptionRecordTest, PassesEveryEventOnAndAlertsFromItsOwnWatch) {
  record.emit("status-changed", status("polling", "Warte auf Vast.ai..."));
  record.emit("status-changed", status("streaming", "Stream aktiv"));
  record.emit("relay-meter", flowing());
  record.emit("log-line", Json{{"time", "x"}, {"level", "warn"}, {"msg", "ffmpeg beendet (rc=1)"}});
  record.emit("status-changed", status("polling", "Wiederverbinden..."));
  EXPECT_EQ(names(shell.events()), (std::vector<std::string>{"status-changed", "status-changed", "relay-meter",
                                                             "log-line", "status-changed", "interruption"}));
  EXPECT_EQ(shell.events().back().payload["cause"], "ingest");

  offset_ms = 5'000;  // no event comes: the watch sees the deadline
  ASSERT_TRUE(shell.wait_for([](const auto& ev) { return !ev.empty() && ev.back().name == "attention"; }, 10s));
  const auto events = shell.events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[events.size() - 3].payload["msg"], "Stream unterbrochen — Ingest nimmt nichts an");
  EXPECT_EQ(events[events.size() - 2].name, "notify");
  EXPECT_EQ(events[events.size() - 2].payload["title"], "Stream unterbrochen — Ingest nimmt nichts an");

  // The stream returns; after the merge window the watch ends the interruption.
  record.emit("status-changed", status("streaming", "Stream aktiv"));
  record.emit("relay-meter", flowing());
  offset_ms = 9'000;
  ASSERT_TRUE(shell.wait_for([](const auto& ev) { return ev.back().name == "notify"; }, 10s));
  EXPECT_EQ(shell.events().back().payload["title"], "Stream wieder da — nach 5 s");
  const TransmissionRecord copy = record.snapshot();
  ASSERT_EQ(copy.interruptions.size(), 1U);
  EXPECT_EQ(copy.interruptions[0].restarts, 1);
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvel
