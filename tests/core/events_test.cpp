// The event channel's payloads as the page receives them: exact keys in their order,
// `remote_rtmp` present as null, and the local wall-clock time of a log line.
#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "core/events.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The local time zone for one scope (TZ, then tzset so localtime_r sees it).
class ScopedTimeZone {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer that getenv
  // returns may stop being valid once the environment changes. If TZ was not set at all, old_
  // stays empty, which the destructor tells apart from a TZ set to some text.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was unset before is removed again instead of being set to an empty text. The
    // second tzset is needed as well: without it the C library could keep the test's zone for the
    // tests that run later in this process.
    old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would put the old zone back a second time, possibly in the middle of another scope, so
  // the class can't be copied.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

struct StatusCase {
  const char* name;
  BridgeState state;
  std::string message;
  std::optional<std::string> remote_rtmp;
  std::string payload;  // as the page receives it, compact
};
// gtest finds this by argument-dependent lookup and prints the case's name in its messages instead
// of the struct's raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusPayload : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusPayload, HasTheThreeKeysInOrder) {
  const StatusCase& c = GetParam();
  test::TestApp t;
  emit_status(t.app, c.state, c.message, c.remote_rtmp);
  const auto events = t.shell.events();
  // ASSERT rather than EXPECT: events[0] below must not be read when nothing was emitted.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "status-changed");
  // The dumped text is compared, not the parsed value, so a changed key order or a left-out null
  // fails too.
  EXPECT_EQ(events[0].payload.dump(), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusPayload,
    ::testing::Values(
        StatusCase{"stopped", BridgeState::Stopped, "Beendet", std::nullopt,
                   R"({"state":"stopped","message":"Beendet","remote_rtmp":null})"},
        StatusCase{"polling", BridgeState::Polling, "Warte auf Vast.ai...", std::nullopt,
                   R"({"state":"polling","message":"Warte auf Vast.ai...","remote_rtmp":null})"},
        StatusCase{"streaming", BridgeState::Streaming, "Stream aktiv", "rtmp://10.0.0.5:1935/live/x",
                   R"({"state":"streaming","message":"Stream aktiv","remote_rtmp":"rtmp://10.0.0.5:1935/live/x"})"},
        StatusCase{"error_keeps_the_message", BridgeState::Error,
                   "ffmpeg-Fehler: No such file or directory", std::nullopt,
                   R"({"state":"error","message":"ffmpeg-Fehler: No such file or directory","remote_rtmp":null})"},
        StatusCase{"empty_url_is_not_null", BridgeState::Streaming, "", "",
                   R"({"state":"streaming","message":"","remote_rtmp":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogPayload, HasTimeLevelAndMessageInOrder) {
  test::TestApp t;
  emit_log(t.app, "warn", std::string_view("Dashboard 503 Service Unavailable"));
  emit_log(t.app, "irgendwas", std::string("freier \"Text\" <b>"));  // no level is refused
  const auto events = t.shell.events();
  ASSERT_EQ(events.size(), 2u);
  // regex_match has to cover the whole text, so an extra key or another order fails; only the
  // digits of the time are left open.
  const std::regex shape(R"(\{"time":"\d\d:\d\d:\d\d","level":"warn","msg":"Dashboard 503 Service Unavailable"\})");
  EXPECT_EQ(events[0].name, "log-line");
  EXPECT_TRUE(std::regex_match(events[0].payload.dump(), shape)) << events[0].payload.dump();
  EXPECT_EQ(events[1].payload.at("level"), "irgendwas");
  EXPECT_EQ(events[1].payload.at("msg"), "freier \"Text\" <b>");
}

// The stamp is the local time of the call: with the zone fourteen hours ahead of UTC
// it cannot be mistaken for UTC.
TEST(LogPayload, TimeIsTheLocalTimeOfTheCall) {
  // In a POSIX TZ string the sign counts westwards, so "XYZ-14" is UTC+14. The zone has to be in
  // place before emit_log takes its stamp.
  ScopedTimeZone zone("XYZ-14");
  test::TestApp t;
  auto stamp = [](std::time_t at) {
    // Works out the expected text without localtime: shift by 14 hours, then keep the seconds
    // within the day. For 20:00:00 UTC that is 72000 + 50400 = 122400, modulo 86400 gives 36000,
    // so "10:00:00".
    const long s = static_cast<long>((at + 14 * 3600) % 86400);
    char text[16];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return std::string(text);
  };
  // The clock may move on to the next second during the call, so the time is read on both sides of
  // it and either stamp is accepted.
  const std::time_t before = std::time(nullptr);
  emit_log(t.app, "info", std::string_view("Bridge gestartet"));
  const std::time_t after = std::time(nullptr);
  const std::string got = t.shell.events().at(0).payload.at("time").get<std::string>();
  EXPECT_TRUE(got == stamp(before) || got == stamp(after)) << got << " vs " << stamp(before);
}

struct ClockCase {
  const char* name;
  const char* tz;
  std::time_t utc;  // seconds since the epoch
  const char* local;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class LocalTime : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LocalTime, IsHoursMinutesSecondsWithTwoDigitsEach) {
  const ClockCase& c = GetParam();
  ScopedTimeZone zone(c.tz);
  // The added 999 ms show that the fraction is cut off and not rounded: 23:59:59.999 must still
  // read "23:59:59".
  EXPECT_EQ(format_local_time(std::chrono::system_clock::from_time_t(c.utc) + 999ms), c.local);
}

// 2026-01-15 and the night of the change to summer time, 2026-03-29 01:00 UTC.
constexpr std::time_t kJan15 = 1768435200;  // 2026-01-15 00:00:00 UTC
constexpr std::time_t kMar29 = 1774742400;  // 2026-03-29 00:00:00 UTC
// The rule is written out in POSIX form: one hour ahead of UTC, summer time from the last Sunday
// in March to the last Sunday in October, back at 03:00. With that the cases need no time zone
// database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The Berlin rows sit on both sides of a jump. In January 22:59:59 UTC is 23:59:59 and 23:00:00
// UTC is 00:00:00. On March 29, 00:59:59 UTC is 01:59:59 and one second later it is 03:00:00, as
// the hour from two to three is skipped. "EST5" lies behind UTC, so 04:59:59 UTC is still 23:59:59
// of the day before.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalTime,
    ::testing::Values(
        ClockCase{"utc_morning", "UTC0", kJan15 + 9 * 3600 + 5 * 60 + 3, "09:05:03"},
        ClockCase{"second_before_midnight", kBerlin, kJan15 + 22 * 3600 + 59 * 60 + 59, "23:59:59"},
        ClockCase{"midnight", kBerlin, kJan15 + 23 * 3600, "00:00:00"},
        ClockCase{"second_after_midnight", kBerlin, kJan15 + 23 * 3600 + 1, "00:00:01"},
        ClockCase{"half_hour_zone_before_midnight", "IST-5:30", kJan15 + 18 * 3600 + 29 * 60 + 59,
                  "23:59:59"},
        ClockCase{"half_hour_zone_midnight", "IST-5:30", kJan15 + 18 * 3600 + 30 * 60, "00:00:00"},
        ClockCase{"behind_utc", "EST5", kJan15 + 4 * 3600 + 59 * 60 + 59, "23:59:59"},
        ClockCase{"last_second_of_winter_time", kBerlin, kMar29 + 59 * 60 + 59, "01:59:59"},
        ClockCase{"first_second_of_summer_time", kBerlin, kMar29 + 3600, "03:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
