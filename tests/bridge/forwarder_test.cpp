#include <gtest/gtest.h>

#include "bridge/forwarder.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- program choice -------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::optional<std::string> ffmpeg_path;
  std::vector<std::string> files;  // entries made next to the executable
  std::vector<std::string> dirs;
  bool no_executable_dir = false;
  std::string expected;  // "@/name": that entry in the executable directory
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ProgramChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProgramChoice, FollowsTheFiveRules) {
  const ChoiceCase& c = GetParam();
  test::TempDir exe;
  for (const auto& f : c.files) test::write_text(exe.path() / f, "");
  for (const auto& d : c.dirs) fs::create_directory(exe.path() / d);
  Config cfg = Config::defaults();
  cfg.ffmpeg_path = c.ffmpeg_path;
  const std::expected<fs::path, std::string> dir =
      c.no_executable_dir ? std::expected<fs::path, std::string>(std::unexpected("kein Pfad"))
                          : exe.path();

  const std::string expected = c.expected.starts_with("@/")
                                   ? (exe.path() / c.expected.substr(2)).string()
                                   : c.expected;
  EXPECT_EQ(choose_ffmpeg_program(cfg, dir), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramChoice,
    ::testing::Values(
        ChoiceCase{"setting_wins", "/opt/ff/ffmpeg", {"ffmpeg"}, {}, false, "/opt/ff/ffmpeg"},
        ChoiceCase{"setting_kept_untrimmed", " /opt/ff/ffmpeg ", {"ffmpeg"}, {}, false,
                   " /opt/ff/ffmpeg "},
        ChoiceCase{"bare_name_setting", "ffmpeg6", {}, {}, false, "ffmpeg6"},
        ChoiceCase{"blank_setting_is_unset", " \t ", {"ffmpeg"}, {}, false, "@/ffmpeg"},
        ChoiceCase{"unicode_blank_setting_is_unset", "\u3000\u00a0\u2003", {"ffmpeg"}, {},
                   false, "@/ffmpeg"},
        ChoiceCase{"null_setting", std::nullopt, {"ffmpeg"}, {}, false, "@/ffmpeg"},
        ChoiceCase{"plain_name_before_suffixed", std::nullopt,
                   {"ffmpeg", "ffmpeg-aarch64-apple-darwin"}, {}, false, "@/ffmpeg"},
        ChoiceCase{"only_suffixed", std::nullopt, {"ffmpeg-aarch64-apple-darwin"}, {}, false,
                   "@/ffmpeg-aarch64-apple-darwin"},
        ChoiceCase{"directory_counts", std::nullopt, {}, {"ffmpeg"}, false, "@/ffmpeg"},
        ChoiceCase{"nothing_next_to_it", std::nullopt, {"ffprobe"}, {}, false, "ffmpeg"},
        ChoiceCase{"no_executable_path", std::nullopt, {"ffmpeg"}, {}, true, "ffmpeg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramChoice, DanglingSymlinkDoesNotCount) {
  test::TempDir exe;
  fs::create_symlink(exe.path() / "missing", exe.path() / "ffmpeg");
  test::write_text(exe.path() / "ffmpeg-aarch64-apple-darwin", "");
  EXPECT_EQ(choose_ffmpeg_program(Config::defaults(), exe.path()),
            (exe.path() / "ffmpeg-aarch64-apple-darwin").string());
}

TEST(FfmpegArguments, AreTheThirteenInOrder) {
  Config cfg = Config::defaults();
  cfg.local_rtmp = " rtmp://127.0.0.1:1935/live/obs ";  // as stored, blanks and all
  EXPECT_EQ(ffmpeg_arguments(cfg, "rtmp://ingest.example/live/x"),
            (std::vector<std::string>{"-loglevel", "warning", "-fflags", "+nobuffer", "-flags",
                                      "low_delay", "-i", " rtmp://127.0.0.1:1935/live/obs ", "-c",
                                      "copy", "-f", "flv", "rtmp://ingest.example/live/x"}));
}

// --- log throttle and redaction ---------------------------------------------------

TEST(LogThrottle, PassesAFewLinesPerWindowAndSummarisesTheRest) {
  using C = LogThrottle::Clock;
  const C::time_point t0{std::chrono::hours(1)};
  LogThrottle throttle(3, 1s);
  struct Step {
    std::chrono::milliseconds at;
    bool pass;
    size_t dropped_before;
  };
  const Step steps[] = {
      {0ms, true, 0},     {10ms, true, 0},   {20ms, true, 0},  {30ms, false, 0},
      {900ms, false, 0},  {1000ms, true, 2},  // a new window reports the two dropped first
      {1001ms, true, 0},  {1002ms, true, 0}, {1003ms, false, 0},
  };
  for (const auto& s : steps) {
    auto d = throttle.offer(t0 + s.at);
    EXPECT_EQ(d.pass, s.pass) << s.at.count();
    EXPECT_EQ(d.dropped_before, s.dropped_before) << s.at.count();
  }
  EXPECT_EQ(throttle.flush(t0 + 1500ms), 0u) << "window still open";
  EXPECT_EQ(throttle.flush(t0 + 2000ms), 1u);
  EXPECT_EQ(throttle.flush(t0 + 2500ms), 0u) << "reported once";
  throttle.offer(t0 + 3000ms);
  throttle.offer(t0 + 3001ms);
  throttle.offer(t0 + 3002ms);
  throttle.offer(t0 + 3003ms);
  EXPECT_EQ(throttle.flush(t0 + 3004ms, true), 1u) << "the end reports an open window";
}

struct RedactCase {
  const char* name;
  std::string line;
  std::vector<std::string> secrets;
  std::string expected;
};
void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, BlanksSecretsWhereTheyCanAppearAndNothingElse) {
  EXPECT_EQ(redact(GetParam().line, GetParam().secrets), GetParam().expected);
}

const std::string kToken = "b7f3c9e1d2a4";  // a bridge token as the dashboard hands it out

INSTANTIATE_TEST_SUITE_P(
    Table, Redact,
    ::testing::Values(
        // A one-digit PIN must not touch the numbers of ffmpeg's warnings.
        RedactCase{"short_pin_leaves_numbers",
                   "[flv @ 0x5581] Failed to update header with correct duration. 1 frames, 00:00:01.10",
                   {kToken, "1"},
                   "[flv @ 0x5581] Failed to update header with correct duration. 1 frames, 00:00:01.10"},
        RedactCase{"short_pin_leaves_host_and_port",
                   "rtmp://10.1.1.1:1935/live/obs: Connection refused", {"", "1"},
                   "rtmp://10.1.1.1:1935/live/obs: Connection refused"},
        RedactCase{"four_digit_pin_as_a_word_is_kept", "pin 4711 and 47110 frames", {"", "4711"},
                   "pin 4711 and 47110 frames"},
        // Credentials in a URL are blanked whether or not they are a known secret.
        RedactCase{"userinfo", "Error opening output rtmp://bridge:geheim@ingest.example:1935/live/x.",
                   {"", ""}, "Error opening output rtmp://***@ingest.example:1935/live/x."},
        RedactCase{"userinfo_with_at_in_password", "rtmps://u:p@ss@host/app", {},
                   "rtmps://***@host/app"},
        RedactCase{"no_userinfo_when_at_is_in_the_path", "rtmp://host/live/a@b", {},
                   "rtmp://host/live/a@b"},
        // A secret of any length that is a whole component of a URL's path or query.
        RedactCase{"pin_as_stream_key", "rtmp://127.0.0.1:1935/live/1: I/O error", {kToken, "1"},
                   "rtmp://127.0.0.1:1935/live/***: I/O error"},
        RedactCase{"pin_in_query", "'rtmp://host/live/obs?pin=4711&x=14711' failed", {"", "4711"},
                   "'rtmp://host/live/obs?pin=***&x=14711' failed"},
        RedactCase{"part_of_a_component_is_kept", "rtmp://host/live/obs4711", {"", "4711"},
                   "rtmp://host/live/obs4711"},
        RedactCase{"two_urls_in_one_line",
                   "rtmp://a:b@h1/live/9 -> rtmp://h2/9/x", {"", "9"},
                   "rtmp://***@h1/live/*** -> rtmp://h2/***/x"},
        // A long secret is unambiguous: blanked anywhere, also inside words.
        RedactCase{"long_token_anywhere", "key " + kToken + " and x" + kToken + kToken,
                   {kToken, ""}, "key *** and x******"},
        RedactCase{"long_token_in_url_host_part", "rtmp://" + kToken + ".example/live", {kToken},
                   "rtmp://***.example/live"},
        RedactCase{"seven_characters_are_not_long_enough", "tok-123 here", {"tok-123"},
                   "tok-123 here"},
        RedactCase{"no_url_no_secret", "plain words: no :// scheme", {"", ""},
                   "plain words: no :// scheme"},
        RedactCase{"empty_secrets_match_nothing", "rtmp://h/live//x", {"", ""}, "rtmp://h/live//x"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the started process ------------------------------------------------------------

std::vector<std::string> ffmpeg_lines(const test::RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) {
    if (e.name != "log-line") continue;
    const auto msg = e.payload.at("msg").get<std::string>();
    if (msg.starts_with("ffmpeg: ")) {
      EXPECT_EQ(e.payload.at("level"), "warn");
      out.push_back(msg);
    }
  }
  return out;
}

TEST(SpawnFfmpeg, RunsTheChosenProgramAndLogsItsWarningsWithoutSecrets) {
  test::TestApp t;
  test::StandIn ffmpeg(t.dir.path() / "bin", "ffmpeg",
                       "first warning\\n"
                       "rtmp://bridge:geheim@127.0.0.1:1/live/4711: Connection refused\\n"
                       "token tok-12345678, 4711 frames\\nlast words\\n");
  Config cfg = Config::defaults();
  cfg.local_rtmp = "rtmp://127.0.0.1:1935/live/obs";
  cfg.bridge_token = "tok-12345678";
  cfg.admin_pin = "4711";

  // No setting: the program next to the executable is run.
  auto f = spawn_ffmpeg(t.app, cfg, "rtmp://127.0.0.1:1/live/x", ffmpeg.program().parent_path());
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_TRUE(t.shell.wait_for([](const auto& events) { return events.size() >= 4; }));
  ASSERT_EQ(ffmpeg.starts().size(), 1u);
  const pid_t pid = ffmpeg.starts()[0];
  EXPECT_EQ((*f)->pid(), pid);
  auto argv = ffmpeg.argv(pid);
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_EQ(argv[0], ffmpeg.program().string());
  EXPECT_EQ(argv[8], cfg.local_rtmp);
  EXPECT_EQ(argv[13], "rtmp://127.0.0.1:1/live/x");

  (*f)->stop();
  EXPECT_TRUE(test::gone(pid));
  EXPECT_EQ(ffmpeg_lines(t.shell),
            (std::vector<std::string>{"ffmpeg: first warning",
                                      "ffmpeg: rtmp://***@127.0.0.1:1/live/***: Connection refused",
                                      "ffmpeg: token ***, 4711 frames", "ffmpeg: last words"}));
}

TEST(SpawnFfmpeg, FloodOfWarningsIsSummarisedAndNeverStallsTheProcess) {
  test::TestApp t;
  // 20000 lines, far more than a pipe holds; the process must still run to its end.
  test::write_text(t.dir.path() / "flood",
                   "#!/bin/bash\nfor ((i = 0; i < 20000; i++)); do echo \"warning $i\" >&2; done\n");
  fs::permissions(t.dir.path() / "flood", fs::perms::owner_all);
  Config cfg = Config::defaults();
  cfg.ffmpeg_path = (t.dir.path() / "flood").string();

  auto f = spawn_ffmpeg(t.app, cfg, "rtmp://127.0.0.1:1/live/x");
  ASSERT_TRUE(f.has_value()) << f.error();
  std::optional<ExitStatus> status;
  for (int i = 0; i < 2000 && !status; ++i) {
    status = *(*f)->try_wait();
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value()) << "the writer stalled";
  EXPECT_EQ(status->code, 0);
  (*f)->stop();

  const auto lines = ffmpeg_lines(t.shell);
  size_t shown = 0, summarised = 0;
  for (const auto& line : lines) {
    size_t n = 0;
    if (std::sscanf(line.c_str(), "ffmpeg: %zu weitere Zeilen nicht angezeigt", &n) == 1) {
      summarised += n;
    } else {
      ++shown;
    }
  }
  EXPECT_EQ(shown + summarised, 20000u) << "every line is shown or counted";
  EXPECT_LT(shown, 200u);
  EXPECT_EQ(lines.front(), "ffmpeg: warning 0");
}

TEST(SpawnFfmpeg, MissingProgramIsTheSystemError) {
  test::TestApp t;
  Config cfg = Config::defaults();
  cfg.ffmpeg_path = (t.dir.path() / "no-ffmpeg").string();
  const size_t fds = test::open_descriptors();
  auto f = spawn_ffmpeg(t.app, cfg, "rtmp://127.0.0.1:1/live/x");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "No such file or directory");
  EXPECT_EQ(test::open_descriptors(), fds);
  EXPECT_TRUE(t.shell.events().empty()) << "the caller reports it";
}

TEST(SpawnFfmpeg, TwoCallsLeaveTwoProcessesAndEachHandleStopsItsOwn) {
  test::TestApp t;
  test::StandIn ffmpeg(t.dir.path() / "bin");
  Config cfg = Config::defaults();
  cfg.ffmpeg_path = ffmpeg.program().string();
  auto a = spawn_ffmpeg(t.app, cfg, "rtmp://127.0.0.1:1/a");
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 1; }));
  auto b = spawn_ffmpeg(t.app, cfg, "rtmp://127.0.0.1:1/b");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->pid(), (*b)->pid());
  EXPECT_FALSE(test::gone((*a)->pid()));
  const pid_t pa = (*a)->pid(), pb = (*b)->pid();
  // The overlap detector the supervisor tests rely on sees this case.
  ASSERT_TRUE(test::eventually([&] { return ffmpeg.starts().size() == 2; }));
  EXPECT_TRUE(ffmpeg.overlapped());
  a->reset();  // dropping a handle stops its process too
  EXPECT_TRUE(test::gone(pa));
  EXPECT_FALSE(test::gone(pb));
  (*b)->stop();
  EXPECT_TRUE(test::gone(pb));
}

}  // namespace
}  // namespace quorvel
