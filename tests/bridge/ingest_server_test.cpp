// The application's own nginx-rtmp as it runs it: a real publisher and real readers on
// port 1935 (in a private network, so the port is the test's), and quitting while OBS
// still publishes.
#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bridge/mediamtx.h"
#include "bridge/nginx_rtmp.h"
#include "media.h"
#include "private_network.h"
#include "processes.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel lists here the children forked by the thread whose id equals the pid, separated by
// blanks. A process that is gone gives a stream that does not open, and so an empty result rather
// than an error.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// The real uid of a process ("Uid:" line of its status).
std::optional<uid_t> uid_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line holds the real, effective, saved and filesystem ids in that order. stoul skips the
    // tab after the colon and stops at the next one, so only the first is read.
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// The files (not sockets, pipes or devices) a process holds open.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can be closed between the listing and this read; the error code lets such an
    // entry be skipped instead of throwing.
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    // Sockets and pipes read as "socket:[123]" or "pipe:[123]", which are no absolute paths;
    // devices fall out by their /dev/ prefix.
    if (!ec && target.is_absolute() && !target.string().starts_with("/dev/")) out.push_back(target.string());
  }
  return out;
}

// Starts the server once per test and keeps the master's pid and its private directory for the
// checks. The exe directory stays empty, so no mediamtx is found next to the executable and the
// choice falls to nginx-rtmp.
class OwnNginxRtmp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(net.error(), "") << "the test needs port 1935 of its own";
    test::stdin_from_dev_null();
    fs::create_directories(exe);
    fs::create_directories(tmp);
    start_mediamtx(t.app, exe, tmp, NginxRtmpPaths{});
    // An empty slot becomes -1, which the next assertion turns into a failure that shows the log.
    master = t.app.state().mediamtx_child.with([](std::optional<WatchedProcess>& p) { return p ? p->pid() : -1; });
    ASSERT_GT(master, 0) << testing::PrintToString(t.shell.log_messages());
    ASSERT_EQ(t.shell.log_messages(),
              std::vector<std::string>{"nginx-rtmp gestartet (PID " + std::to_string(master) + ", RTMP :1935)"});
    ASSERT_TRUE(test::eventually([] { return test::port_open(1935); })) << "nothing listens on 1935";
    // The temporary directory was made empty just above, so the one entry found is the directory
    // of this server.
    for (const auto& e : fs::directory_iterator(tmp)) private_dir = e.path();
  }
  // GoogleTest calls this also when SetUp failed and after a test that has already stopped the
  // server, so stopping has to work with an empty slot.
  void TearDown() override { stop_mediamtx(t.app); }

  static std::string url(const std::string& host, const std::string& key) {
    return "rtmp://" + host + ":1935/live/" + key;
  }

  // The order of the members matters: the network comes first so that the application is built
  // inside it, and the application comes before the two paths that are derived from its directory.
  test::PrivateNetwork net;
  test::TestApp t;
  fs::path exe = t.dir.path() / "exe";
  fs::path tmp = t.dir.path() / "tmp";
  pid_t master = -1;
  fs::path private_dir;
};

TEST_F(OwnNginxRtmp, AnyKeyUnderLiveCanBePublishedAndPlayed) {
  // Taken from the generated configuration, so a machine without IPv6 skips only the ::1 reading.
  const bool ipv6 = nginx_rtmp_config_for({}).ipv6;
  // The second key mixes upper and lower case, digits, '-', '_' and '.'. Each publisher ends with
  // its round, before the next key is tried.
  for (const std::string key : {"event", "Z9-x_y.0"}) {
    SCOPED_TRACE(key);
    test::SyntheticPublisher obs(url("127.0.0.1", key));
    ASSERT_TRUE(test::probe_until(t.dir.path(), url("127.0.0.1", key), 30s)) << "no audio and video to play";
    if (ipv6) {
      EXPECT_TRUE(test::probe_until(t.dir.path(), url("[::1]", key), 15s)) << "not served on ::1";
    }
  }
  // The one message is the start line; a crash or a restart during the publishing would add more.
  EXPECT_EQ(t.shell.log_messages().size(), 1u) << testing::PrintToString(t.shell.log_messages());
}

TEST_F(OwnNginxRtmp, AReaderIsDroppedWhenThePublisherGoesAway) {
  auto obs = std::make_unique<test::SyntheticPublisher>(url("127.0.0.1", "event"));
  ASSERT_TRUE(test::probe_until(t.dir.path(), url("127.0.0.1", "event"), 30s));
  auto reader = Process::spawn("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", url("127.0.0.1", "event"), "-f",
                                          "null", "-"},
                               {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(reader);
  std::this_thread::sleep_for(3s);
  // Without this check a reader that never connected would have exited already and would pass for
  // one that was dropped.
  ASSERT_FALSE(reader->try_wait()->has_value()) << "the reader plays while the publisher sends";

  obs.reset();
  EXPECT_TRUE(test::eventually([&] { return reader->try_wait()->has_value(); }, 15s))
      << "the reader is left idling instead of being disconnected";
  (void)reader->kill();
  (void)reader->wait();
}

TEST_F(OwnNginxRtmp, WorkerRunsAsThisUserAndEveryFileIsInThePrivateDirectory) {
  test::SyntheticPublisher obs(url("127.0.0.1", "event"));
  ASSERT_TRUE(test::probe_until(t.dir.path(), url("127.0.0.1", "event"), 30s));
  const auto workers = children_of(master);
  ASSERT_EQ(workers.size(), 1u) << "one worker";
  EXPECT_EQ(uid_of(master), ::getuid());
  EXPECT_EQ(uid_of(workers[0]), ::getuid()) << "the worker must not switch to another user";

  // The mask leaves the nine permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(private_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  for (pid_t pid : {master, workers[0]}) {
    const auto files = open_files(pid);
    EXPECT_FALSE(files.empty()) << "its error log at least";
    // The slash ends the directory's name, so that /t/ab/x does not count as lying in /t/a.
    for (const auto& file : files) EXPECT_TRUE(file.starts_with(private_dir.string() + "/")) << file;
  }
  // Directory order is unspecified, hence the sort. The comparison is exact: any further file or
  // working directory nginx made here would fail it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(private_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"error.log", "nginx.conf", "nginx.pid"}));
}

TEST_F(OwnNginxRtmp, QuitWhilePublishingLeavesNoProcessAndNoFile) {
  test::SyntheticPublisher obs(url("127.0.0.1", "event"));
  ASSERT_TRUE(test::probe_until(t.dir.path(), url("127.0.0.1", "event"), 30s));
  // Read before the stop, because the list of children disappears with the master.
  const auto workers = children_of(master);
  ASSERT_EQ(workers.size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  stop_mediamtx(t.app);
  const auto took = std::chrono::steady_clock::now() - before;

  EXPECT_TRUE(test::gone(master));
  EXPECT_TRUE(test::gone(workers[0])) << "the worker is gone with its master";
  EXPECT_FALSE(test::port_open(1935));
  EXPECT_TRUE(fs::is_empty(tmp)) << "the private directory is removed";
  EXPECT_EQ(t.shell.log_messages().size(), 1u) << "a stop at quit is no unexpected end";
  // Printed for information; no limit is set on the time.
  std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Gives -1 for an empty slot, so a caller waiting for a restart must ask for a positive pid as
// well as for a changed one.
pid_t slot_pid(test::TestApp& t) {
  return t.app.state().mediamtx_child.with([](std::optional<WatchedProcess>& p) { return p ? p->pid() : -1; });
}

// The application's own server ended on its own (as the OOM killer or a crash ends
// it): started again with the same configuration, its old worker gone, serving.
TEST_F(OwnNginxRtmp, KilledServerServesAgainWithinThreeSeconds) {
  // nginx's master forks its worker after it has started to listen.
  decltype(children_of(master)) workers;
  ASSERT_TRUE(test::eventually([&] { return (workers = children_of(master)).size() == 1; }, 10s))
      << workers.size() << " workers";
  const auto killed = std::chrono::steady_clock::now();
  // Only the master is hit, not its group, so the worker is left for the application to end.
  ASSERT_EQ(::kill(master, SIGKILL), 0);
  // The wait is longer than the 3 s allowed below, so a slow restart fails with its measured time
  // and not as a mere timeout.
  ASSERT_TRUE(test::eventually([&] { return slot_pid(t) != master && slot_pid(t) > 0 && test::port_open(1935); },
                               10s));
  const auto took = std::chrono::steady_clock::now() - killed;
  std::cout << "listening again after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LE(took, 3s);
  EXPECT_TRUE(test::eventually([&] { return test::process_ended(workers[0]); })) << "the old worker went with its group";
  const pid_t second = slot_pid(t);
  EXPECT_EQ(t.shell.log_messages(),
            (std::vector<std::string>{"nginx-rtmp gestartet (PID " + std::to_string(master) + ", RTMP :1935)",
                                      "nginx-rtmp unerwartet beendet (Signal 9)",
                                      "nginx-rtmp neu gestartet (PID " + std::to_string(second) + ", RTMP :1935)"}));
  // The unexpected end and the restart are warnings, the first start is not.
  EXPECT_EQ(t.shell.log_messages("warn").size(), 2u);
  test::SyntheticPublisher obs(url("127.0.0.1", "event"));
  EXPECT_TRUE(test::probe_until(t.dir.path(), url("127.0.0.1", "event"), 30s)) << "the new server serves";
}

// A server that keeps ending waits longer each time: 1 s, 2 s, 4 s.
TEST_F(OwnNginxRtmp, ServerThatKeepsEndingIsRestartedAtDoublingPauses) {
  pid_t current = master;
  for (const auto pause : {1s, 2s, 4s}) {
    SCOPED_TRACE(pause.count());
    const auto killed = std::chrono::steady_clock::now();
    // The whole group dies here, worker included. This relies on the master leading its own
    // process group.
    ASSERT_EQ(::killpg(current, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return slot_pid(t) != current && slot_pid(t) > 0; }, pause + 10s));
    // The clock was read before the kill, so the measured time can't fall short of the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - killed, pause);
    current = slot_pid(t);
    ASSERT_TRUE(test::eventually([] { return test::port_open(1935); }));
  }
  // Three rounds with two warnings each, the end and the restart.
  EXPECT_EQ(t.shell.log_messages("warn").size(), 6u) << testing::PrintToString(t.shell.log_messages());
}

// nginx refuses what it was given (here a module that does not load): its own reason
// reaches the warning, through the redaction of the secrets.
TEST(NginxRtmpRefuses, TheWarningCarriesItsReason) {
  Config config = Config::defaults();
  // The token doubles as a directory name in the module's path, so nginx itself writes the secret
  // into its error message.
  config.bridge_token = "Geheimnis-im-Pfad";
  test::TestApp t(App::kDefaultTick, config);
  const fs::path tmp = t.dir.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path module = t.dir.path() / "Geheimnis-im-Pfad" / "ngx_rtmp_module.so";
  fs::create_directories(module.parent_path());
  test::write_text(module, "no shared object\n");

  start_mediamtx(t.app, t.dir.path() / "exe", tmp, NginxRtmpPaths{.binary = "/usr/sbin/nginx", .module = module},
                 IngestRestart::off());
  // The start line and one warning; with restarts off nothing follows them.
  ASSERT_TRUE(t.shell.wait_for([](const auto& events) { return events.size() == 2; }, 20s))
      << testing::PrintToString(t.shell.log_messages());
  fs::path private_dir;
  for (const auto& e : fs::directory_iterator(tmp)) private_dir = e.path();
  const auto warnings = t.shell.log_messages("warn");
  ASSERT_EQ(warnings.size(), 1u);
  const std::string shown_module = (t.dir.path() / "***" / "ngx_rtmp_module.so").string();
  // The path stands in the message twice, once from nginx and once from the loader, and both must
  // be redacted. The loader's own wording after it is not compared.
  EXPECT_TRUE(warnings[0].starts_with("nginx-rtmp unerwartet beendet (Exit-Code 1) — [emerg] dlopen() \"" +
                                      shown_module + "\" failed (" + shown_module + ": "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(") in " + (private_dir / "nginx.conf").string() + ":5")) << warnings[0];
  EXPECT_EQ(warnings[0].find('\n'), std::string::npos);

  stop_mediamtx(t.app);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the private directory is removed";
}

}  // namespace
}  // namespace quorvel
