#include <gtest/gtest.h>

#include "bridge/mediamtx.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written out here on its own, so a change of the generator shows up as a failure.
const std::string kConfigText =
    "# mediamtx — embedded RTMP-Server fuer die Bridge\n"
    "# OBS pusht zu rtmp://localhost:1935/live/<key>\n"
    "# Die Bridge holt den Stream hier ab und leitet ihn an Vast.ai weiter\n"
    "\n"
    "logLevel: warn\n"
    "rtmpAddress: :1935\n"
    "\n"
    "# Alles andere abschalten — wir brauchen nur RTMP\n"
    "hls: no\n"
    "webrtc: no\n"
    "rtsp: no\n"
    "srt: no\n"
    "api: no\n"
    "metrics: no\n"
    "playback: no\n"
    "pprof: no\n"
    "\n"
    "# Erlaube alle Pfade (sonst lehnt mediamtx unbekannte Stream-Keys ab)\n"
    "paths:\n"
    "  all_others:\n";

const char* kNotFound = "mediamtx-Binary nicht gefunden — Port 1935 muss extern bereitgestellt werden";

struct Fixture {
  test::TestApp t;
  fs::path exe = t.dir.path() / "exe";
  fs::path tmp = t.dir.path() / "tmp";
  Fixture() {
    fs::create_directories(exe);
    fs::create_directories(tmp);
  }
  ~Fixture() { stop_mediamtx(t.app); }
  void start() { start_mediamtx(t.app, exe, tmp); }
  std::optional<pid_t> slot_pid() {
    return t.app.state().mediamtx_child.with(
        [](std::optional<Process>& p) { return p ? std::optional<pid_t>(p->pid()) : std::nullopt; });
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : t.shell.events()) {
      out.push_back(e.payload["level"].get<std::string>() + " " + e.payload["msg"].get<std::string>());
    }
    return out;
  }
};

std::string started_line(pid_t pid) {
  return "ok mediamtx gestartet (PID " + std::to_string(pid) + ", RTMP :1935)";
}

struct CandidateCase {
  const char* name;
  std::vector<std::string> present;
  std::optional<std::string> started;  // which one runs; nullopt: none found
};
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, PlainNameFirstThenSuffixedThenNone) {
  const auto& c = GetParam();
  Fixture f;
  test::StandIn server(f.exe, c.present.back());
  for (const auto& name : c.present) {
    if (name != c.present.back()) fs::copy_file(server.program(), f.exe / name);
  }

  f.start();

  if (!c.started) {
    EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
    EXPECT_FALSE(fs::exists(f.tmp / "quorvel-mediamtx.yml")) << "no file without a program";
    EXPECT_FALSE(f.slot_pid());
    return;
  }
  ASSERT_TRUE(f.slot_pid());
  const pid_t pid = *f.slot_pid();
  EXPECT_EQ(f.logs(), std::vector<std::string>{started_line(pid)});
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));
  EXPECT_EQ(server.starts(), std::vector<pid_t>{pid});
  EXPECT_EQ(server.argv(pid), (std::vector<std::string>{(f.exe / *c.started).string(),
                                                        (f.tmp / "quorvel-mediamtx.yml").string()}));
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Candidates,
    ::testing::Values(
        CandidateCase{"both", {"mediamtx", "mediamtx-aarch64-apple-darwin"}, "mediamtx"},
        CandidateCase{"only_suffixed", {"mediamtx-aarch64-apple-darwin"},
                      "mediamtx-aarch64-apple-darwin"},
        CandidateCase{"neither", {"ffmpeg"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartMediamtx, NoExecutablePathIsNotFound) {
  Fixture f;
  start_mediamtx(f.t.app, std::unexpected(std::string("kein Pfad")), f.tmp);
  EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
}

bool is_zombie(pid_t pid) {
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST(StartMediamtx, StillRunningDoesNothingExitedStartsAnew) {
  Fixture f;
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(f.slot_pid());
  const pid_t first = *f.slot_pid();
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));

  f.start();  // still running
  EXPECT_EQ(f.logs(), std::vector<std::string>{started_line(first)});
  EXPECT_EQ(*f.slot_pid(), first);

  ASSERT_TRUE(server.exit_with(3));
  ASSERT_TRUE(test::eventually([&] { return is_zombie(first); }));
  test::write_text(f.tmp / "quorvel-mediamtx.yml", "edited\n");

  f.start();  // the stored server has exited
  ASSERT_TRUE(f.slot_pid());
  const pid_t second = *f.slot_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::gone(first)) << "the exited server was reaped";
  EXPECT_EQ(f.logs(), (std::vector<std::string>{started_line(first), started_line(second)}));
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText) << "rewritten in full";

  stop_mediamtx(f.t.app);
  EXPECT_TRUE(test::gone(second)) << "killed and reaped at quit";
  EXPECT_FALSE(f.slot_pid());
}

TEST(StartMediamtx, PlantedSymlinkIsReplacedNotFollowed) {
  Fixture f;
  test::StandIn server(f.exe, "mediamtx");
  const fs::path victim = f.t.dir.path() / "victim.txt";
  test::write_text(victim, "keep me\n");
  fs::create_symlink(victim, f.tmp / "quorvel-mediamtx.yml");

  f.start();

  EXPECT_EQ(test::read_text(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(f.tmp / "quorvel-mediamtx.yml"));
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText);
}

TEST(StartMediamtx, WriteFailureAndStartFailureAreWarnings) {
  {
    Fixture f;
    test::StandIn server(f.exe, "mediamtx");
    start_mediamtx(f.t.app, f.exe, f.t.dir.path() / "no-such-dir");
    EXPECT_EQ(f.logs(), (std::vector<std::string>{
                            "warn mediamtx config write failed: No such file or directory"}));
    EXPECT_TRUE(server.starts().empty());
    EXPECT_FALSE(f.slot_pid());
  }
  {
    Fixture f;
    fs::create_directory(f.exe / "mediamtx");  // exists, cannot be run
    f.start();
    EXPECT_EQ(f.logs(),
              (std::vector<std::string>{"warn mediamtx start fehlgeschlagen: Permission denied"}));
    EXPECT_FALSE(f.slot_pid());
    EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText);
  }
}

TEST(StartMediamtx, GeneratedTextHasTwentyLines) {
  const std::string text = mediamtx_config_text();
  EXPECT_EQ(text, kConfigText);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

}  // namespace
}  // namespace quorvel
