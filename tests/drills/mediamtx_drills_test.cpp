// Fault drill: the RTMP port is already taken when the local server starts. The real
// mediamtx then exits at once; the application only logs that it started it (it does
// not watch the server), so the drill checks that nothing worse follows: no second
// line, no zombie, a fresh start on the next set-up, nothing left at quit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/mediamtx.h"
#include "stand_in.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

// Holds 127.0.0.1:1935 for the drill when it is free (it may be held already).
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1935);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::optional<pid_t> slot_pid(test::TestApp& t) {
  return t.app.state().mediamtx_child.with(
      [](std::optional<Process>& p) { return p ? std::optional<pid_t>(p->pid()) : std::nullopt; });
}

TEST(MediamtxDrill, PortTakenServerExitsAtOnceAndNothingWorseFollows) {
  PortHolder port;
  test::TestApp t;
  const fs::path exe = t.dir.path() / "exe";
  const fs::path tmp = t.dir.path() / "tmp";
  fs::create_directories(exe);
  fs::create_directories(tmp);
  // What the real server does when its RTMP port is in use: one error line, exit 1.
  test::write_text(exe / "mediamtx",
                   "#!/bin/sh\necho $$ >> \"${0%/*}/starts\"\n"
                   "echo 'ERR: listen tcp :1935: bind: address already in use' >&2\nexit 1\n");
  fs::permissions(exe / "mediamtx", fs::perms::owner_all);

  start_mediamtx(t.app, exe, tmp);
  ASSERT_TRUE(slot_pid(t));
  const pid_t first = *slot_pid(t);
  ASSERT_TRUE(test::eventually([&] { return ::kill(first, 0) == 0 && test::zombie_children() == 1; }))
      << "the server has exited";
  EXPECT_EQ(t.shell.log_messages(),
            std::vector<std::string>{"mediamtx gestartet (PID " + std::to_string(first) + ", RTMP :1935)"});

  // The next set-up finds it exited, reaps it and tries again.
  start_mediamtx(t.app, exe, tmp);
  ASSERT_TRUE(slot_pid(t));
  EXPECT_NE(*slot_pid(t), first);
  EXPECT_TRUE(test::gone(first)) << "the exited server was reaped";

  stop_mediamtx(t.app);
  EXPECT_FALSE(slot_pid(t));
  EXPECT_EQ(test::zombie_children(), 0) << "nothing left at quit";
  EXPECT_EQ(t.shell.log_messages().size(), 2u);
  const auto events = t.shell.events();
  EXPECT_TRUE(std::all_of(events.begin(), events.end(), [](const auto& e) { return e.payload["level"] == "ok"; }));
}

}  // namespace
}  // namespace quorvel
