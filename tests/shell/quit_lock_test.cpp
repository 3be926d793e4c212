// The lock through which a new launch waits while an earlier instance quits: held by
// the quitting instance until it ends, never by its children, never through a symlink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "shell/gtk/quit_lock.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A launch waiting on its own thread; `returned` once the wait is over.
struct Launch {
  explicit Launch(const fs::path& path)
      : thread([this, path] {
          QuitLock lock(path.string());
          lock.begin_launch();
          returned = true;
          lock.end_launch();
        }) {}
  ~Launch() { thread.join(); }
  std::atomic<bool> returned{false};
  std::thread thread;
};

TEST(QuitLock, ALaunchWaitsUntilTheQuittingInstanceHasEnded) {
  test::TempDir dir;
  const fs::path path = dir.path() / "quit.lock";
  std::optional<QuitLock> quitting(std::in_place, path.string());
  quitting->hold();
  // A child started during the quit (the RTMP server, say) outlives the lock holder here.
  auto child = Process::spawn("sleep", {"30"}, {});
  ASSERT_TRUE(child) << child.error();

  Launch launch(path);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(launch.returned) << "the launch did not wait for the quit";
  quitting.reset();  // the process has ended
  EXPECT_TRUE(test::eventually([&] { return launch.returned.load(); }, 10s))
      << "the lock stayed with the child";
  child->kill();
  child->wait();
}

// A quit that begins while a launch has its lock but has not registered on the bus yet
// waits for that registration: the launch then finds the quitting instance as the
// primary one instead of becoming a second primary beside it.
TEST(QuitLock, AQuitBetweenALaunchsLockAndItsRegistrationWaitsForTheRegistration) {
  test::TempDir dir;
  const fs::path path = dir.path() / "quit.lock";
  QuitLock launch(path.string());
  QuitLock running(path.string());
  launch.begin_launch();  // registering now
  EXPECT_FALSE(running.try_hold()) << "the launch let go before its registration";
  launch.end_launch();  // registered
  EXPECT_TRUE(running.try_hold());
}

TEST(QuitLock, NoQuittingInstanceOrNoUsableFileDoesNotHoldALaunch) {
  test::TempDir dir;
  // Nobody quitting; a running instance holds nothing.
  {
    QuitLock running((dir.path() / "quit.lock").string());
    Launch launch(dir.path() / "quit.lock");
    EXPECT_TRUE(test::eventually([&] { return launch.returned.load(); }, 10s));
  }
  // A symlink in the lock's place is not followed: its target is never created.
  fs::create_symlink(dir.path() / "target", dir.path() / "link.lock");
  {
    QuitLock quitting((dir.path() / "link.lock").string());
    quitting.hold();
    Launch launch(dir.path() / "link.lock");
    EXPECT_TRUE(test::eventually([&] { return launch.returned.load(); }, 10s));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
  // A directory that does not exist.
  {
    Launch launch(dir.path() / "gibt-es-nicht" / "quit.lock");
    EXPECT_TRUE(test::eventually([&] { return launch.returned.load(); }, 10s));
  }
}

}  // namespace
}  // namespace quorvel
