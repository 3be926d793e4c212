// The report's last section from the interruption record: never connected, connected
// without interruptions, several runs with interruptions (one still open), and a
// diagnosis text that would break the table.
#include "report/transmission_text.h"

#include <gtest/gtest.h>

#include <ctime>

#include "scoped_env.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC plus `s` seconds.
Moment at(int s) {
  return {std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(s),
          std::chrono::system_clock::from_time_t(1'700'000'000 + s)};
}

Interruption interruption(int id, int start, std::optional<int> end, std::string cause_text, int restarts) {
  Interruption i;
  i.id = id;
  i.start = at(start);
  if (end) i.end = at(*end);
  i.cause = "ingest";
  i.cause_text = std::move(cause_text);
  i.restarts = restarts;
  return i;
}

class TransmissionSection : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  // Destroyed after tz_ has put the old zone back: the tests after this one see it.
  struct ReadZone {
    ~ReadZone() { tzset(); }
  } read_zone_;
  test::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(TransmissionSection, Cases) {
  struct Case {
    const char* name;
    TransmissionRecord record;
    std::string expected;
  };
  TransmissionRecord never;
  never.taken = at(0);

  TransmissionRecord clean;
  clean.spans = {BridgeSpan{at(0), at(3600)}};
  clean.connected = 3600s;
  clean.reached = 3596s;
  clean.taken = at(4000);

  TransmissionRecord broken;
  broken.spans = {BridgeSpan{at(0), at(600)}, BridgeSpan{at(700), std::nullopt}};
  broken.connected = 1000s;
  broken.reached = 955s;
  broken.interruptions = {interruption(1, 100, 113, "Ingest nimmt nichts an", 2),
                          interruption(2, 1080, std::nullopt, "OBS sendet nicht an live|event", 0)};
  broken.taken = at(1100);

  const Case cases[] = {
      {"never connected", never,
       "\n## Übertragung\n\n**Bridge verbunden:** nie\n**Beim Ingest angekommen:** 00:00:00 von 00:00:00\n\n"
       "Keine Unterbrechungen.\n"},
      {"no interruptions", clean,
       "\n## Übertragung\n\n**Bridge verbunden:** 22:13:20–23:13:20\n"
       "**Beim Ingest angekommen:** 00:59:56 von 01:00:00 (99 %)\n\nKeine Unterbrechungen.\n"},
      {"two runs, two interruptions, the last still open", broken,
       "\n## Übertragung\n\n**Bridge verbunden:** 22:13:20–22:23:20, 22:25:00–läuft\n"
       "**Beim Ingest angekommen:** 00:15:55 von 00:16:40 (95 %)\n\n"
       "| Beginn | Dauer | Ursache | Maßnahme |\n"
       "|--------|-------|---------|----------|\n"
       "| 22:15:00 | 13 s | Ingest nimmt nichts an | 2 Neustarts |\n"
       "| 22:31:20 | 20 s (läuft) | OBS sendet nicht an live\\|event | kein Neustart |\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(transmission_section(c.record), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel
