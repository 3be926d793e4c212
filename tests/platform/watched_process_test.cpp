#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/watched_process.h"
#include "processes.h"
#include "eventually.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;


bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A master as nginx's: it forks a worker and ends it only on SIGTERM; a SIGKILL to the
// master alone leaves the worker running. The worker's pid goes to `worker.pid`.
class Master {
 public:
  Master() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-watched-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    scratch_ = dir_ / "scratch";
    fs::create_directory(scratch_);
    (void)write_file_atomic(scratch_ / "nginx.conf", "private\n");
    (void)write_file_atomic(dir_ / "master",
                            "#!/bin/sh\n"
                            "sleep 600 &\n"
                            "worker=$!\n"
                            "trap 'kill $worker; wait $worker; exit 0' TERM\n"
                            "echo $worker > \"$1/worker.pid\"\n"
                            "wait $worker\n");
    fs::permissions(dir_ / "master", fs::perms::owner_all);
  }
  ~Master() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Started and watched with nginx's policy; waits until the worker runs.
  WatchedProcess start(bool own_group) {
    auto process = Process::spawn((dir_ / "master").string(), {dir_.string()}, {.own_process_group = own_group});
    EXPECT_TRUE(process.has_value()) << process.error();
    auto watched = WatchedProcess::watch(std::move(*process), [this](const ExitStatus&) { ++own_ends_; },
                                         StopPolicy{.signal = SIGTERM, .grace = 5s, .scratch_dir = scratch_});
    EXPECT_TRUE(watched.has_value()) << watched.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((worker_ = read_worker()) <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(worker_, 0) << "the master started no worker";
    return std::move(*watched);
  }

  pid_t worker() const { return worker_; }
  const fs::path& scratch() const { return scratch_; }
  int own_ends() const { return own_ends_; }

 private:
  pid_t read_worker() const {
    std::ifstream in(dir_ / "worker.pid");
    std::string text;
    if (!std::getline(in, text)) return 0;  // a line once the shell has written it whole
    return static_cast<pid_t>(std::stol(text));
  }
  fs::path dir_;
  fs::path scratch_;
  pid_t worker_ = 0;
  std::atomic<int> own_ends_ = 0;
};

struct LostCase {
  const char* name;
  bool assigned_over;  // else dropped
  bool own_group;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostHandle : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostHandle, StopsWithItsPolicy) {
  const auto& c = GetParam();
  Master master;
  pid_t pid = -1;
  std::optional<WatchedProcess> other;
  {
    WatchedProcess watched = master.start(c.own_group);
    pid = watched.pid();
    ASSERT_GT(master.worker(), 0);
    if (c.assigned_over) {
      Master second;
      other.emplace(second.start(c.own_group));
      const pid_t second_pid = other->pid();
      watched = std::move(*other);  // the first master goes here
      EXPECT_EQ(watched.pid(), second_pid);
      EXPECT_TRUE(reaped(pid)) << "the master assigned over still runs or is unreaped";
      EXPECT_TRUE(test::ends_within(master.worker(), 5s)) << "its worker still runs";
      EXPECT_FALSE(fs::exists(master.scratch())) << "its scratch directory is left";
      watched.stop();  // the second one, before its Master's files go
      EXPECT_TRUE(test::ends_within(second.worker(), 5s));
      EXPECT_FALSE(fs::exists(second.scratch()));
    }
  }
  EXPECT_TRUE(reaped(pid)) << "master";
  EXPECT_TRUE(test::ends_within(master.worker(), 5s)) << "worker";
  EXPECT_FALSE(fs::exists(master.scratch())) << "scratch directory";
  EXPECT_EQ(master.own_ends(), 0) << "a stop is no end of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostHandle,
    ::testing::Values(LostCase{"dropped", false, false}, LostCase{"dropped_group_leader", false, true},
                      LostCase{"assigned_over", true, false}, LostCase{"assigned_over_group_leader", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchedProcess, AGroupThatIgnoresItsSignalIsKilledAsOneAfterTheGrace) {
  Master master;
  // A master that ignores SIGTERM: only the group's SIGKILL reaches its worker, since
  // the master cannot pass anything on any more.
  auto process = Process::spawn("/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo $! > \"$0\"; wait",
                                            (master.scratch() / "pid").string()},
                                {.own_process_group = true});
  ASSERT_TRUE(process.has_value()) << process.error();
  const pid_t pid = process->pid();
  auto watched = WatchedProcess::watch(std::move(*process), {}, StopPolicy{.signal = SIGTERM, .grace = 200ms, .scratch_dir = {}});
  ASSERT_TRUE(watched.has_value());
  pid_t worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    std::ifstream(master.scratch() / "pid") >> worker;
    if (worker == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(worker, 0);
  watched->stop();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(test::ends_within(worker, 5s)) << "the worker survived its master's forced stop";
}

TEST(WatchedProcess, AWorkerLeftByAMasterThatEndedOnItsOwnIsKilledAtTheStop) {
  Master master;
  WatchedProcess watched = master.start(true);
  ASSERT_GT(master.worker(), 0);
  const pid_t pid = watched.pid();
  ::kill(pid, SIGKILL);  // the master alone: its worker keeps running
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (master.own_ends() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(master.own_ends(), 1);
  EXPECT_FALSE(test::process_ended(master.worker()));
  watched.stop();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(test::ends_within(master.worker(), 5s)) << "the orphaned worker keeps serving";
  EXPECT_FALSE(fs::exists(master.scratch()));
}

// A child of this test that joins the group `pgid`; `stay` keeps it running until a
// signal ends it, otherwise it exits at once (a zombie until reaped).
pid_t join_group(pid_t pgid, bool stay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setpgid(0, pgid) != 0) ::_exit(3);
    if (!stay) ::_exit(0);
    for (;;) ::pause();
  }
  return pid;
}

// Once try_wait has found the leader ended and reaped it, its group's id is no longer
// the child's to signal: what is left of the group is killed before that reap, and the
// stop sends nothing to that id afterwards. Here a zombie member keeps the group's id
// alive and a process joins it after the reap, standing in for whoever holds the id
// then: only its own end signal reaches it.
TEST(WatchedProcess, NoSignalReachesTheGroupOnceItsLeaderIsReaped) {
  auto process = Process::spawn("sleep", {"600"}, {.own_process_group = true});
  ASSERT_TRUE(process.has_value()) << process.error();
  const pid_t leader = process->pid();
  auto watched = WatchedProcess::watch(std::move(*process), {});
  ASSERT_TRUE(watched.has_value());
  const pid_t zombie = join_group(leader, false);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, 0) << "did not join the group";

  ::kill(leader, SIGKILL);  // an end of its own
  std::optional<ExitStatus> ended;
  ASSERT_TRUE(test::eventually([&] {
    auto status = watched->try_wait();
    if (status && *status) ended = **status;
    return ended.has_value();
  }));
  EXPECT_TRUE(reaped(leader));

  const pid_t later = join_group(leader, true);
  ASSERT_GT(later, 0);
  ASSERT_TRUE(test::eventually([&] { return ::getpgid(later) == leader || test::process_ended(later); }));
  watched->stop();
  ::kill(later, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  ASSERT_TRUE(WIFSIGNALED(status)) << "could not join the group (exit " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the stop signalled the group of a reaped leader";
}

TEST(WatchedProcess, RefusesAProcessWithoutPid) {
  auto process = Process::spawn("true", {});
  ASSERT_TRUE(process.has_value());
  Process taken = std::move(*process);  // leaves a handle with no pid behind
  auto watched = WatchedProcess::watch(std::move(*process), {});
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error(), "kein Prozess");
  auto killed = process->kill();  // no kill(-1, SIGKILL): that would reach every process of this user
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "kein Prozess");
  EXPECT_EQ(taken.wait()->code, 0);
}

}  // namespace
}  // namespace quorvel
