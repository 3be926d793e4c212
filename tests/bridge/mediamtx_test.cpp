#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include "bridge/mediamtx.h"
#include "bridge/nginx_rtmp.h"
#include "private_network.h"
#include "../report/scoped_env.h"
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

// The text without its level; the expectations put "warn " in front, as logs() does.
const char* kNotFound = "mediamtx-Binary nicht gefunden — Port 1935 muss extern bereitgestellt werden";

// One application with an executable directory and a temporary directory of its own, both empty at
// first. A test decides what can be found by placing programs in exe or at the nginx paths before
// it calls start().
struct Fixture {
  // Must stay the first member: the paths below are initialised from its directory.
  test::TestApp t;
  fs::path exe = t.dir.path() / "exe";
  fs::path tmp = t.dir.path() / "tmp";
  Fixture() {
    fs::create_directories(exe);
    fs::create_directories(tmp);
  }
  // Where the tests put a stand-in nginx and its module (absent unless created).
  NginxRtmpPaths nginx{.binary = t.dir.path() / "sbin" / "nginx",
                       .module = t.dir.path() / "modules" / "ngx_rtmp_module.so"};
  // Runs before the members are destroyed, so the server is stopped while the application and its
  // directory still exist. Tests that stop the server themselves cause a second,
  // harmless-by-contract call with an empty slot.
  ~Fixture() { stop_mediamtx(t.app); }
  // One start and at most one end per test here; the restarts have tests of their own.
  IngestRestart restart = IngestRestart::off();
  void start() { start_mediamtx(t.app, exe, tmp, nginx, restart); }
  // Empty when no server is stored, so a test can tell "none" from a pid without a special number.
  std::optional<pid_t> slot_pid() {
    return t.app.state().mediamtx_child.with(
        [](std::optional<WatchedProcess>& p) { return p ? std::optional<pid_t>(p->pid()) : std::nullopt; });
  }
  // The private directories of nginx-rtmp in the temporary directory.
  std::vector<fs::path> private_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("quorvel-nginx-rtmp-")) out.push_back(e.path());
    }
    return out;
  }
  // Flattens each event to "level text", for example "warn mediamtx ...", so one comparison covers
  // level, wording, order and number. It expects every recorded event to be a log line with both
  // fields.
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

std::string nginx_started_line(pid_t pid) {
  return "ok nginx-rtmp gestartet (PID " + std::to_string(pid) + ", RTMP :1935)";
}

// The program a case expects to run; MediamtxSuffixed is the name with the platform's suffix.
enum class Runs { None, Mediamtx, MediamtxSuffixed, Nginx };

// What is present on disk, and which program must be chosen from it.
struct CandidateCase {
  const char* name;
  std::vector<std::string> sidecars;  // names next to the executable
  bool nginx_binary;
  bool nginx_module;
  Runs runs;
};
// GoogleTest finds this overload by its argument type and prints the case's name instead of its
// raw bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

// A program at `path` that notes its own path, then becomes the stand-in (same pid).
void install_wrapper(const fs::path& path, const test::StandIn& server) {
  fs::create_directories(path.parent_path());
  const fs::path dir = server.program().parent_path();
  test::write_text(path, "#!/bin/sh\necho \"$0\" > '" + dir.string() + "/ran.'$$\nexec '" +
                             server.program().string() + "' \"$@\"\n");
  // A freshly written file has no execute bit, and without it the start would fail.
  fs::permissions(path, fs::perms::owner_all);
}

// Which program path a start ran as, and its arguments after argv[0].
std::pair<std::string, std::vector<std::string>> ran(const test::StandIn& server, pid_t pid) {
  const fs::path dir = server.program().parent_path();
  std::string path = test::read_text(dir / ("ran." + std::to_string(pid)));
  // echo ends the note with a line feed that is not part of the path.
  if (!path.empty() && path.back() == '\n') path.pop_back();
  auto argv = server.argv(pid);
  if (!argv.empty()) argv.erase(argv.begin());
  return {path, argv};
}

TEST_P(Candidates, MediamtxFirstThenSystemNginxRtmpThenNone) {
  const auto& c = GetParam();
  Fixture f;
  // Every present program is the same recording stand-in; which one ran shows in argv.
  test::StandIn server(f.t.dir.path() / "stand-in", "server");
  for (const auto& name : c.sidecars) install_wrapper(f.exe / name, server);
  // Binary and module are created independently, so the table can offer one without the other.
  if (c.nginx_binary) install_wrapper(f.nginx.binary, server);
  if (c.nginx_module) {
    fs::create_directories(f.nginx.module.parent_path());
    test::write_text(f.nginx.module, "module\n");
  }

  f.start();

  if (c.runs == Runs::None) {
    EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
    EXPECT_FALSE(fs::exists(f.tmp / "quorvel-mediamtx.yml")) << "no file without a program";
    EXPECT_TRUE(f.private_dirs().empty());
    EXPECT_FALSE(f.slot_pid());
    return;
  }
  ASSERT_TRUE(f.slot_pid());
  const pid_t pid = *f.slot_pid();
  // The start returns before the new process has got as far as recording itself.
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));
  // Exactly one program ran, and it is the one in the slot; a second candidate tried on the way
  // would show here.
  EXPECT_EQ(server.starts(), std::vector<pid_t>{pid});
  if (c.runs == Runs::Nginx) {
    EXPECT_EQ(f.logs(), std::vector<std::string>{nginx_started_line(pid)});
    EXPECT_FALSE(fs::exists(f.tmp / "quorvel-mediamtx.yml"));
    const auto dirs = f.private_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path& dir = dirs[0];
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << "private: 0700";
    // The prefix, the error log and the configuration all point into the private directory, so
    // nginx has no reason to use its built-in paths for them.
    EXPECT_EQ(ran(server, pid),
              std::make_pair(f.nginx.binary.string(),
                             std::vector<std::string>{"-p", dir.string() + "/", "-e", (dir / "error.log").string(),
                                                      "-c", (dir / "nginx.conf").string()}));
    EXPECT_NE(test::read_text(dir / "nginx.conf").find("load_module \"" + f.nginx.module.string() + "\";"),
              std::string::npos);
    // The private directory belongs to the running server and goes with it, whereas the check for
    // mediamtx below looks at a file in the temporary directory itself.
    stop_mediamtx(f.t.app);
    EXPECT_TRUE(test::gone(pid));
    EXPECT_TRUE(f.private_dirs().empty()) << "removed at quit";
    return;
  }
  const std::string name = c.runs == Runs::Mediamtx ? "mediamtx" : "mediamtx-aarch64-apple-darwin";
  EXPECT_EQ(f.logs(), std::vector<std::string>{started_line(pid)});
  EXPECT_EQ(ran(server, pid), std::make_pair((f.exe / name).string(),
                                             std::vector<std::string>{(f.tmp / "quorvel-mediamtx.yml").string()}));
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText);
  EXPECT_TRUE(f.private_dirs().empty());
}

// With both mediamtx names present the plain one wins, and mediamtx wins over nginx. nginx counts
// only with its binary and its module together; either one alone ends in the warning. The "ffmpeg"
// entries are a neighbour that must not be taken for a server.
INSTANTIATE_TEST_SUITE_P(
    Table, Candidates,
    ::testing::Values(
        CandidateCase{"both_mediamtx_names", {"mediamtx", "mediamtx-aarch64-apple-darwin"}, false, false,
                      Runs::Mediamtx},
        CandidateCase{"only_suffixed", {"mediamtx-aarch64-apple-darwin"}, false, false, Runs::MediamtxSuffixed},
        CandidateCase{"mediamtx_and_nginx", {"mediamtx"}, true, true, Runs::Mediamtx},
        CandidateCase{"only_nginx", {"ffmpeg"}, true, true, Runs::Nginx},
        CandidateCase{"nothing", {"ffmpeg"}, false, false, Runs::None},
        CandidateCase{"nginx_without_module", {}, true, false, Runs::None},
        CandidateCase{"module_without_nginx", {}, false, true, Runs::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartMediamtx, NginxIsNotConsideredWhereThePlatformHasNone) {
  Fixture f;
  // Binary and module are both in place, so only the missing paths argument can keep nginx from
  // running.
  test::StandIn nginx(f.nginx.binary.parent_path(), "nginx");
  fs::create_directories(f.nginx.module.parent_path());
  test::write_text(f.nginx.module, "module\n");
  start_mediamtx(f.t.app, f.exe, f.tmp, std::nullopt);
  EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
  EXPECT_TRUE(nginx.starts().empty());
}

TEST(StartMediamtx, NoExecutablePathIsNotFound) {
  Fixture f;
  // The error's own text is not logged: an unknown executable path gives the same warning as a
  // missing program.
  start_mediamtx(f.t.app, std::unexpected(std::string("kein Pfad")), f.tmp);  // and no nginx
  EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
}

bool is_zombie(pid_t pid) {
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program name in parentheses and may itself contain blanks or ')'. The
  // state letter stands two characters after the last ')': in "812 (a) b) Z 1" that gives Z, where
  // the first ')' would give b.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST(StartMediamtx, StillRunningDoesNothingExitedStartsAnew) {
  // First, before anything starts a thread or a child: port 1935 free, whatever runs
  // on this machine.
  test::PrivateNetwork net;
  Fixture f;
  ASSERT_EQ(net.error(), "");
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(f.slot_pid());
  const pid_t first = *f.slot_pid();
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));

  // A second start with a live server must leave the slot and the log as they are.
  f.start();  // still running
  EXPECT_EQ(f.logs(), std::vector<std::string>{started_line(first)});
  EXPECT_EQ(*f.slot_pid(), first);

  ASSERT_TRUE(server.exit_with(3));
  ASSERT_TRUE(f.t.shell.wait_for([](const auto& events) { return events.size() == 2; }))
      << "the end is reported as it happens";
  // The end is noticed while the process stays a zombie, so its pid can't be given to another
  // process as long as the slot still refers to it.
  EXPECT_TRUE(is_zombie(first)) << "seen without being reaped";
  // Spoils the file so that the check after the next start proves a rewrite and not a leftover.
  test::write_text(f.tmp / "quorvel-mediamtx.yml", "edited\n");

  f.start();  // the stored server has exited
  ASSERT_TRUE(f.slot_pid());
  const pid_t second = *f.slot_pid();
  EXPECT_NE(second, first);
  // The second start has to collect the old child before its slot is reused; otherwise a zombie
  // would remain.
  EXPECT_TRUE(test::gone(first)) << "the exited server was reaped";
  EXPECT_EQ(f.logs(), (std::vector<std::string>{started_line(first), "warn mediamtx unerwartet beendet (Exit-Code 3)",
                                                started_line(second)}));
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText) << "rewritten in full";

  stop_mediamtx(f.t.app);
  EXPECT_TRUE(test::gone(second)) << "killed and reaped at quit";
  EXPECT_FALSE(f.slot_pid());
  EXPECT_EQ(f.logs().size(), 3u) << "a stop at quit is no unexpected end";
}

// How a server comes to its end, and the message that must follow, without its level.
struct OwnEndCase {
  const char* name;
  std::function<void(test::StandIn&, pid_t)> end;
  const char* line;
};
void PrintTo(const OwnEndCase& c, std::ostream* os) { *os << c.name; }

class OwnEnd : public ::testing::TestWithParam<OwnEndCase> {};

// Stand-ins never bind 1935, so whatever holds the port on this machine, the cause
// reported is the plain end; the taken port is shown with real servers in the drills.
TEST_P(OwnEnd, IsReportedOnceWithItsStatus) {
  // First, before anything starts a thread or a child: port 1935 free, whatever runs
  // on this machine.
  test::PrivateNetwork net;
  Fixture f;
  ASSERT_EQ(net.error(), "");
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(f.slot_pid());
  const pid_t pid = *f.slot_pid();
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));
  GetParam().end(server, pid);
  ASSERT_TRUE(f.t.shell.wait_for([](const auto& events) { return events.size() == 2; }));
  EXPECT_EQ(f.logs(), (std::vector<std::string>{started_line(pid), std::string("warn ") + GetParam().line}));
  // The process has already ended, so this stop only collects it and must not add a third message.
  stop_mediamtx(f.t.app);
  EXPECT_TRUE(test::gone(pid));
  EXPECT_EQ(f.logs().size(), 2u);
}

// One case for each kind of wait status, a normal exit with its code and a death by signal with
// its number.
INSTANTIATE_TEST_SUITE_P(
    Table, OwnEnd,
    ::testing::Values(
        OwnEndCase{"exit_code", [](test::StandIn& s, pid_t) { ASSERT_TRUE(s.exit_with(7)); },
                   "mediamtx unerwartet beendet (Exit-Code 7)"},
        OwnEndCase{"killed", [](test::StandIn&, pid_t pid) { ::kill(pid, SIGKILL); },
                   "mediamtx unerwartet beendet (Signal 9)"}),
    [](const auto& info) { return std::string(info.param.name); });

// mediamtx serves RTMP and nothing else, whatever its version and whatever the
// application's own environment holds: MoQ off, no MTX_ or RTSP_ setting inherited.
TEST(StartMediamtx, EnvironmentSwitchesMoqOffAndPassesNoServerSettings) {
  // Set before the start, since the child's environment is built from the test's own. MTX_MOQ is
  // set to the opposite of what the server must get, so a value merely passed on would show.
  test::ScopedEnv api("MTX_API", "yes");
  test::ScopedEnv moq("MTX_MOQ", "yes");
  test::ScopedEnv legacy("RTSP_RTSPADDRESS", ":8554");
  test::ScopedEnv kept("QUORVEL_KEPT", "1");
  Fixture f;
  test::StandIn server(f.t.dir.path() / "stand-in", "server");
  const fs::path record = f.t.dir.path() / "env.txt";
  test::write_text(f.exe / "mediamtx", "#!/bin/sh\nenv > '" + record.string() + "'\nexec '" +
                                           server.program().string() + "' \"$@\"\n");
  fs::permissions(f.exe / "mediamtx", fs::perms::owner_all);
  f.start();
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));
  std::vector<std::string> servers;
  bool kept_seen = false;
  std::istringstream lines(test::read_text(record));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("MTX_") || line.starts_with("RTSP_")) servers.push_back(line);
    kept_seen = kept_seen || line == "QUORVEL_KEPT=1";
  }
  // MTX_API and RTSP_RTSPADDRESS are dropped and MTX_MOQ is turned from yes to no; the comparison
  // also fails on any other variable with these prefixes.
  EXPECT_EQ(servers, std::vector<std::string>{"MTX_MOQ=no"});
  EXPECT_TRUE(kept_seen) << "the rest of the environment is inherited";
}

// The server ended on its own: started again after a pause that doubles while it keeps
// ending; a stop in the pause starts nothing.
TEST(StartMediamtx, OwnEndIsRestartedAtDoublingPausesUntilStopped) {
  test::PrivateNetwork net;  // port 1935 free: no other server to wait for
  Fixture f;
  ASSERT_EQ(net.error(), "");
  // Short pauses keep the test quick while the cap can still be reached within a few rounds.
  f.restart = IngestRestart{.first = 200ms, .max = 800ms, .steady = 60s};
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(test::eventually([&] { return server.starts().size() == 1; }));
  std::vector<std::string> expected{started_line(server.starts()[0])};
  // The pause doubles from 200 ms to 400 and 800; the next doubling would give 1600, so the cap
  // holds the fourth at 800.
  for (const auto pause : {200ms, 400ms, 800ms, 800ms}) {
    SCOPED_TRACE(pause.count());
    const size_t before = server.starts().size();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.exit_with(5));
    ASSERT_TRUE(test::eventually([&] { return server.starts().size() == before + 1; }, 10s));
    // Only the lower bound is exact. The time was read before the exit was asked for, so the pause
    // lies wholly within the measured span.
    EXPECT_GE(std::chrono::steady_clock::now() - ended, pause);
    // The new process may record its start before the application has put it into the slot, so the
    // slot is waited for as well.
    ASSERT_TRUE(test::eventually([&] { return f.slot_pid() == server.starts().back(); }));
    expected.push_back("warn mediamtx unerwartet beendet (Exit-Code 5)");
    expected.push_back("warn mediamtx neu gestartet (PID " + std::to_string(server.starts().back()) + ", RTMP :1935)");
  }
  ASSERT_TRUE(test::eventually([&] { return f.logs().size() == expected.size(); }));
  EXPECT_EQ(f.logs(), expected);
  EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText) << "the same configuration";

  const pid_t last = server.starts().back();
  ASSERT_TRUE(server.exit_with(5));
  // Only the message about the end has come, so the restart is still waiting in its pause when the
  // stop arrives.
  ASSERT_TRUE(test::eventually([&] { return f.logs().size() == expected.size() + 1; }));
  stop_mediamtx(f.t.app);
  EXPECT_TRUE(test::gone(last));
  std::this_thread::sleep_for(1500ms);  // past the pause, when a restart would come
  // The first start and four restarts; the fifth end brings none.
  EXPECT_EQ(server.starts().size(), 5u) << "nothing starts after the stop";
  EXPECT_FALSE(f.slot_pid());
}

// The quit path as the application takes it (tasks told to stop and joined, then the
// server stopped): a pause that was running starts nothing, and nothing is left.
TEST(StartMediamtx, QuitDuringTheRestartPauseStartsNothing) {
  test::PrivateNetwork net;
  Fixture f;
  ASSERT_EQ(net.error(), "");
  // Long enough for the quit to fall inside the pause.
  f.restart = IngestRestart{.first = 2s};
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(test::eventually([&] { return server.starts().size() == 1; }));
  ASSERT_TRUE(server.exit_with(5));
  ASSERT_TRUE(test::eventually([&] { return f.logs().size() == 2; }));
  const auto quit = std::chrono::steady_clock::now();
  f.t.app.runtime().begin_quit();
  // Joined before the server is stopped: a restart task still running after the stop could put a
  // new server into the emptied slot.
  f.t.app.runtime().join_tasks();
  // A pause that was slept to its end would hold the join for about 2 s; it has to be cut short by
  // the quit.
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 2s) << "the pause held the quit up";
  stop_mediamtx(f.t.app);
  // The ended server was still uncollected during the pause, so the stop has to reap it although
  // there is nothing left to kill.
  EXPECT_TRUE(test::gone(server.starts()[0]));
  EXPECT_FALSE(f.slot_pid());
  EXPECT_EQ(server.starts().size(), 1u);
  EXPECT_EQ(f.logs().size(), 2u) << testing::PrintToString(f.logs());
}

TEST(StartMediamtx, StopWhileRunningReportsNothing) {
  Fixture f;
  test::StandIn server(f.exe, "mediamtx");
  f.start();
  ASSERT_TRUE(f.slot_pid());
  const pid_t pid = *f.slot_pid();
  ASSERT_TRUE(test::eventually([&] { return !server.starts().empty(); }));
  stop_mediamtx(f.t.app);
  EXPECT_TRUE(test::gone(pid));
  std::this_thread::sleep_for(200ms);  // a late report would arrive now
  EXPECT_EQ(f.logs(), std::vector<std::string>{started_line(pid)});
  // Looks at all children of the test process, not just the one whose pid is known.
  EXPECT_EQ(test::zombie_children(), 0);
}

TEST(StartMediamtx, PlantedSymlinkIsReplacedNotFollowed) {
  Fixture f;
  test::StandIn server(f.exe, "mediamtx");
  const fs::path victim = f.t.dir.path() / "victim.txt";
  test::write_text(victim, "keep me\n");
  // Writing through the link would overwrite the victim. The start has to put a regular file of
  // its own in the link's place.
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
    // The directory for the configuration is missing, so the start ends before any program is run.
    start_mediamtx(f.t.app, f.exe, f.t.dir.path() / "no-such-dir");
    EXPECT_EQ(f.logs(), (std::vector<std::string>{
                            "warn mediamtx config write failed: No such file or directory"}));
    EXPECT_TRUE(server.starts().empty());
    EXPECT_FALSE(f.slot_pid());
  }
  {
    Fixture f;
    // A directory passes the check for existence, so the program is chosen and the failure comes
    // only from running it.
    fs::create_directory(f.exe / "mediamtx");  // exists, cannot be run
    f.start();
    EXPECT_EQ(f.logs(),
              (std::vector<std::string>{"warn mediamtx start fehlgeschlagen: Permission denied"}));
    EXPECT_FALSE(f.slot_pid());
    // The configuration is written before the program is started and stays after a failed start.
    EXPECT_EQ(test::read_text(f.tmp / "quorvel-mediamtx.yml"), kConfigText);
  }
  {
    Fixture f;
    test::StandIn nginx(f.nginx.binary.parent_path(), "nginx");
    fs::create_directories(f.nginx.module.parent_path());
    test::write_text(f.nginx.module, "module\n");
    // With no mediamtx in exe the choice is nginx, which fails earlier than above, at the creation
    // of its private directory.
    start_mediamtx(f.t.app, f.exe, f.t.dir.path() / "no-such-dir", f.nginx);
    EXPECT_EQ(f.logs(), (std::vector<std::string>{
                            "warn nginx-rtmp-Verzeichnis nicht angelegt: No such file or directory"}));
    EXPECT_TRUE(nginx.starts().empty());
    EXPECT_FALSE(f.slot_pid());
  }
  {
    Fixture f;
    fs::create_directories(f.nginx.binary);  // exists, cannot be run
    fs::create_directories(f.nginx.module.parent_path());
    test::write_text(f.nginx.module, "module\n");
    f.start();
    EXPECT_EQ(f.logs(), (std::vector<std::string>{"warn nginx-rtmp start fehlgeschlagen: Permission denied"}));
    EXPECT_FALSE(f.slot_pid());
    // Unlike the mediamtx file, the private directory is made anew for each start, so a failed one
    // has to remove it again.
    EXPECT_TRUE(f.private_dirs().empty()) << "nothing left of a failed start";
  }
}

// What crashed or killed runs left in the temporary directory, met at the next start.
enum class Entry { DeadPid, LivePid, OtherUser, Symlink, NoPidOld, NoPidFresh, NotOurName, PlainFile };

// One kind of leftover, and whether the next start may delete it.
struct StaleCase {
  const char* name;
  Entry entry;
  bool removed;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleDirs : public ::testing::TestWithParam<StaleCase> {};

// A pid no process has: that of a child that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit leaves the child without running exit handlers or flushing output buffers copied from
  // the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // By now the child has been waited for. An unreaped one would be a zombie, whose pid still
  // exists.
  return pid;
}

// Builds a directory as a run of nginx leaves it, with mode 0700. Without a pid the nginx.pid file
// is left out altogether.
void make_left_dir(const fs::path& dir, std::optional<pid_t> pid) {
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  test::write_text(dir / "nginx.conf", "left behind\n");
  test::write_text(dir / "error.log", "");
  if (pid) test::write_text(dir / "nginx.pid", std::to_string(*pid) + "\n");
}

TEST_P(StaleDirs, OnlyOursWithNoRunningProcessAreRemovedAtStart) {
  const auto& c = GetParam();
  // Changing the owner needs privileges, so this case is skipped for an ordinary user.
  if (c.entry == Entry::OtherUser && ::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user takes root";
  Fixture f;
  const fs::path entry = f.tmp / "quorvel-nginx-rtmp-Ab3dE9";
  const fs::path elsewhere = f.t.dir.path() / "elsewhere";  // a symlink's target
  switch (c.entry) {
    case Entry::DeadPid:
      make_left_dir(entry, dead_pid());
      break;
    case Entry::LivePid:
      // The test's own pid is certain to be running during the start.
      make_left_dir(entry, ::getpid());
      break;
    case Entry::OtherUser:
      make_left_dir(entry, dead_pid());
      // Everything else equals the dead-pid case, so the owner is the only reason to keep it.
      for (const auto& p : {entry / "nginx.conf", entry / "error.log", entry / "nginx.pid", entry}) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
      }
      break;
    case Entry::Symlink:
      // The target would qualify for removal in itself; only the link in front of it protects it.
      make_left_dir(elsewhere, dead_pid());
      fs::create_directory_symlink(elsewhere, entry);
      break;
    case Entry::NoPidOld:
      make_left_dir(entry, std::nullopt);  // nginx removes its pid file when it ends
      // Set last, because creating files in the directory renews its modification time. Twice the
      // settling time puts it clearly past the limit.
      fs::last_write_time(entry, fs::file_time_type::clock::now() - 2 * kNginxRtmpDirSettling);
      break;
    case Entry::NoPidFresh:
      make_left_dir(entry, std::nullopt);  // as a start that has not got to the pid yet
      break;
    case Entry::NotOurName:
      // The suffix has three characters where the other cases have six, so the name must not
      // match.
      make_left_dir(f.tmp / "quorvel-nginx-rtmp-Ab3", dead_pid());
      break;
    case Entry::PlainFile:
      test::write_text(entry, "not a directory\n");
      break;
  }
  // symlink_status looks at the link itself, so a link whose target was deleted would still count
  // as present.
  const auto present = [&](const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; };
  const fs::path looked_at = c.entry == Entry::NotOurName ? f.tmp / "quorvel-nginx-rtmp-Ab3" : entry;
  ASSERT_TRUE(present(looked_at));

  f.start();  // no server found: only the clean-up and the warning

  EXPECT_EQ(f.logs(), (std::vector<std::string>{std::string("warn ") + kNotFound}));
  EXPECT_EQ(!present(looked_at), c.removed);
  // A plain file has no nginx.conf inside to compare; the others must still have their contents.
  if (!c.removed && c.entry != Entry::PlainFile) {
    EXPECT_EQ(test::read_text(looked_at / "nginx.conf"), "left behind\n") << "kept whole";
  }
  if (c.entry == Entry::Symlink) {
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_TRUE(fs::exists(elsewhere / "nginx.pid")) << "the target is never looked into";
  }
}

// Removal needs all of it together: a real directory, a matching name, the same owner, and either
// a dead pid or no pid file and enough age. Each kept case fails just one of these conditions.
INSTANTIATE_TEST_SUITE_P(
    Table, StaleDirs,
    ::testing::Values(StaleCase{"ours_dead_pid", Entry::DeadPid, true},
                      StaleCase{"ours_no_pid_file_unchanged_for_long", Entry::NoPidOld, true},
                      StaleCase{"ours_live_pid", Entry::LivePid, false},
                      StaleCase{"ours_no_pid_file_just_made", Entry::NoPidFresh, false},
                      StaleCase{"another_users", Entry::OtherUser, false},
                      StaleCase{"symlink_to_a_dead_one", Entry::Symlink, false},
                      StaleCase{"name_not_ours", Entry::NotOurName, false},
                      StaleCase{"plain_file", Entry::PlainFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The contents of an error.log and the reason expected from it, where nullopt means that no reason
// is found.
struct ReasonCase {
  const char* name;
  std::optional<std::string> log;  // nullopt: no error.log at all
  std::optional<std::string> reason;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class NginxReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(NginxReason, IsTheLastEmergOrAlertLineOnOneLine) {
  test::TempDir dir;
  if (GetParam().log) test::write_text(dir.path() / "error.log", *GetParam().log);
  EXPECT_EQ(nginx_rtmp_failure_reason(dir.path()), GetParam().reason);
}

// "[emerg] " takes 8 bytes and the x's kMaxNginxReason - 9, so one byte is left below the limit.
// The first two-byte character does not fit into it and must be dropped whole, which leaves
// kMaxNginxReason - 1 bytes.
const std::string kLongText = std::string(kMaxNginxReason - 9, 'x') + "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc";

// Time stamp and process ids are cut off, the level stays. In last_of_several the alert wins
// because it comes after the emerg, the later notice is passed over, and the carriage return is
// gone. A tab and an escape byte each become one blank, so only the printable rest "[0m" of the
// escape sequence remains.
INSTANTIATE_TEST_SUITE_P(
    Table, NginxReason,
    ::testing::Values(
        ReasonCase{"emerg", "2026/01/02 10:00:00 [emerg] 812#812: unknown directive \"bad\" in /t/nginx.conf:7\n",
                   "[emerg] unknown directive \"bad\" in /t/nginx.conf:7"},
        ReasonCase{"last_of_several",
                   "2026/01/02 10:00:00 [warn] 1#1: the \"user\" directive makes sense only as root\n"
                   "2026/01/02 10:00:00 [emerg] 1#1: first\n"
                   "2026/01/02 10:00:01 [alert] 1#1: second\r\n"
                   "2026/01/02 10:00:02 [notice] 1#1: signal process started\n",
                   "[alert] second"},
        ReasonCase{"without_trailing_line_feed", "2026/01/02 10:00:00 [emerg] 9#9: cut off", "[emerg] cut off"},
        ReasonCase{"control_characters_become_blanks", "2026/01/02 10:00:00 [emerg] 9#9: a\tb\x1b[0m\n",
                   "[emerg] a b [0m"},
        ReasonCase{"long_line_cut_at_a_whole_character", "2026/01/02 10:00:00 [emerg] 9#9: " + kLongText + "\n",
                   ("[emerg] " + kLongText).substr(0, kMaxNginxReason - 1)},
        ReasonCase{"only_warnings", "2026/01/02 10:00:00 [warn] 1#1: nothing fatal\n", std::nullopt},
        ReasonCase{"empty_log", "", std::nullopt}, ReasonCase{"no_log", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartMediamtx, GeneratedTextHasTwentyLines) {
  const std::string text = mediamtx_config_text();
  EXPECT_EQ(text, kConfigText);
  // Counts line feeds, so the last line must end with one too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

}  // namespace
}  // namespace quorvel
