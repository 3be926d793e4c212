/*
 * Runs Process and PipeLineReader against real children, pipes and signals. A Process test spawns
 * a shell command or a sleep, then compares what wait or try_wait reports with what the kernel
 * shows: the pid through reaped, the open descriptors through open_fds, or text the child wrote to
 * its stderr pipe. Helper programs stand in as the parent where a test needs one that can be
 * killed or that starts with closed streams. The PipeLineReader tests write to a pipe, let the
 * callbacks fill a Collected under its mutex, and stop the reader before checking the result.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "processes.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The set includes the descriptor the iteration itself holds open. That one takes the lowest free
// number, so two snapshots are equal when the same other descriptors are open: with 0-2 open the
// result is 0 to 3, and with one leaked it is 0 to 4.
std::set<std::string> open_fds() {
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// Everything the child wrote to its stderr pipe, until it closes it.
std::string read_all(int fd) {
  // Takes over fd and closes it. End of file comes when the last copy of the write end is closed,
  // so a child that forked something holding its stderr keeps this waiting too.
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string of our
    // own.
    std::string pattern = (fs::temp_directory_path() / "quorvel-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code, a failed removal is not thrown; an exception leaving a destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// With WNOHANG, waitpid gives 0 for a running child and the pid for a zombie; -1 with ECHILD means
// somebody has already collected it. Asking about a zombie collects it, so a second call would
// answer true whatever the handle did.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A row sets either code or error: the test returns after comparing the error and looks at the
// exit status only when none is expected.
struct SpawnCase {
  const char* name;
  std::string program;  // "@dir" / "@plain" stand for fixtures made in the test
  std::vector<std::string> args;
  std::optional<int> code;          // expected exit code when the start succeeds
  std::optional<std::string> error;  // expected start error
};
void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.name; }

class Spawn : public ::testing::TestWithParam<SpawnCase> {};

TEST_P(Spawn, StartsByPathOrNameOrReportsTheSystemError) {
  const SpawnCase& c = GetParam();
  TempDir dir;
  std::string program = c.program;
  // The fixture's path is known only once the temporary directory exists, so the table carries a
  // marker that is swapped for the real path here.
  if (program == "@dir") {
    fs::create_directory(dir.path() / "ffmpeg");
    program = (dir.path() / "ffmpeg").string();
  } else if (program == "@plain") {
    ASSERT_TRUE(write_file_atomic(dir.path() / "plain", "#!/bin/sh\nexit 0\n"));  // not executable
    program = (dir.path() / "plain").string();
  }

  auto p = Process::spawn(program, c.args);

  // A program that cannot be executed has to fail in spawn itself, not show up later as an exit
  // code of the child.
  if (c.error) {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), *c.error);
    return;
  }
  ASSERT_TRUE(p.has_value()) << p.error();
  auto status = p->wait();
  ASSERT_TRUE(status.has_value());
  // Both sides are optionals, so a child ended by a signal, which has no code, would fail here as
  // well.
  EXPECT_EQ(status->code, c.code);
  EXPECT_FALSE(status->signal.has_value());
  EXPECT_TRUE(reaped(p->pid()));
}

// In the shell syntax row, the arguments after the script become $0 ("sh") and $1. The script
// exits with 7 only if $1 arrived as the literal text; had it been split or expanded, the
// comparison would fail and the exit code would not be 7.
INSTANTIATE_TEST_SUITE_P(
    Table, Spawn,
    ::testing::Values(
        SpawnCase{"absolute_path", "/bin/sh", {"-c", "exit 3"}, 3, {}},
        SpawnCase{"bare_name_from_path", "sh", {"-c", "exit 0"}, 0, {}},
        SpawnCase{"argument_with_shell_syntax_is_one_argument", "/bin/sh",
                  {"-c", "[ \"$1\" = '$(touch x); -a b' ] && exit 7", "sh", "$(touch x); -a b"},
                  7, {}},
        SpawnCase{"missing_path", "/nonexistent/ffmpeg", {}, {}, "No such file or directory"},
        SpawnCase{"missing_name", "quorvel-no-such-program", {}, {}, "No such file or directory"},
        SpawnCase{"directory", "@dir", {}, {}, "Permission denied"},
        SpawnCase{"not_executable", "@plain", {}, {}, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, KillThenWaitReportsTheSignalAndLeavesNothing) {
  // Taken before the spawn and compared after the inner block, when the handle is gone. The stderr
  // pipe is never taken from the handle, so closing it is left to the handle.
  const auto before = open_fds();
  pid_t pid;
  {
    auto p = Process::spawn("/bin/sleep", {"30"}, {.err = Stdio::Pipe});
    ASSERT_TRUE(p.has_value()) << p.error();
    pid = p->pid();
    // The result has two layers: the outer one tells whether the query worked, the inner one is
    // empty as long as the child runs.
    auto running = p->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value()) << "still running";

    ASSERT_TRUE(p->kill().has_value());
    auto status = p->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->code.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(reaped(pid)) << "no zombie";
    // Once reaped, the pid may belong to someone else: no signal goes out any more.
    EXPECT_TRUE(p->kill().has_value());
    // The kernel hands out an exit status once, so this second answer has to come from what the
    // handle kept.
    auto again = p->try_wait();
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->signal, SIGKILL);
  }
  EXPECT_EQ(open_fds(), before) << "the pipe end is closed with the handle";
}

TEST(Process, DroppingOrReplacingTheHandleKillsAndReapsTheChild) {
  pid_t first = -1, second = -1;
  {
    auto p = Process::spawn("sleep", {"30"});
    ASSERT_TRUE(p.has_value()) << p.error();
    first = p->pid();
    auto q = Process::spawn("sleep", {"30"});
    ASSERT_TRUE(q.has_value()) << q.error();
    second = q->pid();
    *p = std::move(*q);  // the first child is killed and reaped here
    EXPECT_TRUE(reaped(first)) << "replaced child left running or unreaped";
    EXPECT_EQ(p->pid(), second);
    // The child is still running, so waitpid returns 0 and this check leaves it untouched for the
    // one after the block.
    EXPECT_FALSE(reaped(second));
  }
  EXPECT_TRUE(reaped(second)) << "dropped child left running or unreaped";
}

TEST(Process, TryWaitSeesANormalExit) {
  auto p = Process::spawn("/bin/sh", {"-c", "exit 1"});
  ASSERT_TRUE(p.has_value());
  std::optional<ExitStatus> status;
  // At most 500 rounds of 10 ms, about 5 s, so a child that is never seen to exit fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !status; ++i) {
    auto r = p->try_wait();
    ASSERT_TRUE(r.has_value()) << r.error();
    status = *r;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(reaped(p->pid()));
}

TEST(Process, StandardStreamsAreConnectedAsAsked) {
  // stdout to the null device, stderr to the pipe, stdin from the null device.
  auto p = Process::spawn("/bin/sh", {"-c", "echo out; echo err >&2; cat; echo rc=$? >&2"},
                          {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Pipe});
  ASSERT_TRUE(p.has_value());
  // "out" goes to the null device, and cat finds end of file at once on its null input and returns
  // 0, hence "rc=0". With an input left open, cat could wait and the pipe would not close.
  EXPECT_EQ(read_all(p->take_stderr()), "err\nrc=0\n");
  EXPECT_EQ(p->wait()->code, 0);
}

TEST(Process, ChildInheritsNoDescriptorOfTheParent) {
  // A descriptor some library opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // If one of 0-2 were closed in the test program, open would return that number and the listing
  // could not tell a leak from a standard stream.
  ASSERT_GE(leaky, 3);
  auto p = Process::spawn("/bin/sh", {"-c", "ls /proc/self/fd >&2"}, {.err = Stdio::Pipe});
  ASSERT_TRUE(p.has_value());
  // If the extra descriptor got through as 3, ls would open its directory as 4 and the list would
  // have five entries.
  const std::string listed = read_all(p->take_stderr());
  p->wait();
  ::close(leaky);
  // ls itself holds the directory it lists open, as fd 3.
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // The spawning thread ignores SIGPIPE and blocks SIGUSR1; the child must do neither.
  struct sigaction ignore {}, old {};
  // An ignored signal stays ignored across exec and the signal mask is inherited, so without a
  // reset in the child both settings would reach grep. They are put back right after the spawn,
  // before any assertion can leave the test.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // grep reads its own status: the shell itself blocks every signal for a moment
  // while it forks, so reading the shell's status from a child of it would race.
  auto p = Process::spawn("/bin/sh", {"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2"},
                          {.err = Stdio::Pipe});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(p.has_value());

  const std::string text = read_all(p->take_stderr());
  p->wait();
  // The masks are hexadecimal with signal n at bit n-1. Where SIGPIPE is 13, for example, its bit
  // is 1 << 12, which is 0x1000.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << text;
  EXPECT_EQ(blocked & (1ull << (SIGUSR1 - 1)), 0u) << text;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(Process, StandardInputIsTheNullDeviceUnlessAskedOtherwise) {
  // Only err is set in the options, so what readlink prints is the default for stdin.
  auto p = Process::spawn("/bin/sh", {"-c", "readlink /proc/self/fd/0 >&2"}, {.err = Stdio::Pipe});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(read_all(p->take_stderr()), "/dev/null\n");
  EXPECT_EQ(p->wait()->code, 0);
}


TEST(Process, ChildStartedFromAThreadThatEndedKeepsRunning) {
  std::optional<Process> child;
  std::thread([&] {
    auto p = Process::spawn("sleep", {"30"});
    // A failed ASSERT returns from the lambda alone, not from the test; the check of child after
    // the join is what stops the test then.
    ASSERT_TRUE(p.has_value()) << p.error();
    child.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(child);
  // On Linux a parent-death signal is tied to the thread that created the child, not to the
  // process. The pause gives such a signal time to end the child before it is looked at.
  std::this_thread::sleep_for(300ms);
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->has_value()) << "the child ended with the thread that started it";
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

#if defined(__linux__)
TEST(Process, ChildrenEndWhenTheParentIsKilled) {
  auto parent = Process::spawn(SPAWN_THEN_WAIT, {}, {.out = Stdio::Pipe});
  ASSERT_TRUE(parent.has_value()) << parent.error();
  const int out = parent->take_stdout();
  std::string line;
  // Read byte by byte up to the line feed: the helper keeps its stdout open while it waits, so
  // reading to end of file would not return.
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out);
  int from_thread = 0, from_main = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &from_thread, &from_main), 2) << line;
  // These are children of the helper, not of this process, so waitpid and therefore reaped cannot
  // answer for them.
  EXPECT_FALSE(test::process_ended(from_thread));
  EXPECT_FALSE(test::process_ended(from_main));

  // SIGKILL gives the helper no chance to run destructors, so its handles cannot do the cleaning
  // up here.
  ASSERT_TRUE(parent->kill());
  EXPECT_EQ(parent->wait()->signal, SIGKILL);
  EXPECT_TRUE(test::ends_within(from_thread, 5s)) << "child started from an ended thread outlived its parent";
  EXPECT_TRUE(test::ends_within(from_main, 5s)) << "child outlived its parent";
}
#endif

// An application started with some of 0-2 closed (a launcher did it): every stream
// the child was promised is there, and a failed start is reported as such.
// With `inherit`, the application starts as its main does and the child gets its
// input and output: what they are then is the null device, not a socket opened since.
struct ClosedCase {
  const char* name;
  int closed;  // descriptors 0..closed-1
  bool close_range;
  bool inherit = false;
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardStreams, ChildGetsItsStreamsAndAMissingProgramIsNotFound) {
  TempDir dir;
  const fs::path result = dir.path() / "result";
  // The helper takes the result file, the number of descriptors to close and then optional words.
  // The report travels in a file, as the helper's own streams are among what gets closed.
  std::vector<std::string> args{result.string(), std::to_string(GetParam().closed)};
  if (!GetParam().close_range) args.push_back("no-close-range");
  if (GetParam().inherit) args.push_back("inherit");
  auto helper = Process::spawn(CLOSED_STREAMS, args);
  ASSERT_TRUE(helper.has_value()) << helper.error();
  // Waiting first also makes sure the helper has finished writing before the file is read.
  ASSERT_EQ(helper->wait()->code, 0) << "3: the kernel refused the seccomp filter; 4: no null device";
  std::ifstream in(result);
  // Stream buffer iterators keep spaces and line feeds, which the comparison needs. The extra
  // parentheses keep this from being parsed as a function declaration.
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  // ls holds the directory it lists as 3; nothing else of the helper reaches the child.
  EXPECT_EQ(report,
            "/dev/null /dev/null\n0\n1\n2\n3\nexit 0\n"
            "through stdin\n"
            "missing: No such file or directory\n");
}

// The second value counts from 0 upwards: 1 closes stdin, 2 also stdout, 3 all of them. The
// expected report is the same for each row.
INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStandardStreams,
    ::testing::Values(ClosedCase{"stdin", 1, true}, ClosedCase{"stdin_stdout", 2, true},
                      ClosedCase{"all_three", 3, true},
                      ClosedCase{"all_three_on_a_kernel_without_close_range", 3, false},
                      ClosedCase{"all_three_inherited_by_the_child", 3, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, OwnProcessGroupOnlyWhenAsked) {
  auto own = Process::spawn("sleep", {"30"}, {.own_process_group = true});
  auto shared = Process::spawn("sleep", {"30"});
  ASSERT_TRUE(own.has_value() && shared.has_value());
  EXPECT_TRUE(own->leads_group());
  EXPECT_FALSE(shared->leads_group());
  // leads_group is what the handle claims; getpgid asks the kernel. A group leader's group number
  // equals its own pid.
  EXPECT_EQ(::getpgid(own->pid()), own->pid());
  EXPECT_EQ(::getpgid(shared->pid()), ::getpgrp()) << "a terminal's Ctrl-C still reaches it";
}

TEST(Process, KillOfAGroupLeaderReachesWhatItForked) {
  TempDir dir;
  // The shell waits for its sleep; killing the shell alone would leave the sleep.
  auto leader = Process::spawn("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", (dir.path() / "pid").string()},
                               {.own_process_group = true});
  ASSERT_TRUE(leader.has_value()) << leader.error();
  pid_t forked = 0;
  for (int i = 0; i < 500 && forked == 0; ++i) {
    // Until the shell has written the file, opening or parsing it fails and forked stays 0, which
    // keeps the loop polling for up to about 5 s.
    std::ifstream(dir.path() / "pid") >> forked;
    if (forked == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(forked, 0);
  ASSERT_TRUE(leader->kill());
  EXPECT_EQ(leader->wait()->signal, SIGKILL);
  EXPECT_TRUE(test::ends_within(forked, 5s)) << "the leader's own child outlived the kill";
}

// --- PipeLineReader ---------------------------------------------------------------

struct Collected {
  // Guards the members below; the callbacks and the test bodies both take it.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Calls of the quiet callback with at_end false are counted here, those with true in ends.
  int quiet = 0;
  int ends = 0;
};

// The callbacks hold a reference to out, so it must outlive the reader; the tests declare it
// first. The reader takes over fd, and the tests close only the write end. The long default
// interval keeps quiet calls out of tests that are not about them.
std::unique_ptr<PipeLineReader> reader_on(int fd, Collected& out,
                                          std::chrono::milliseconds quiet = 10s) {
  auto r = PipeLineReader::start(
      fd,
      [&out](std::string_view line) {
        std::lock_guard lock(out.mutex);
        out.lines.emplace_back(line);
      },
      [&out](bool at_end) {
        std::lock_guard lock(out.mutex);
        ++(at_end ? out.ends : out.quiet);
      },
      quiet);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

void write_all(int fd, std::string_view text) {
  // One write has to take the whole text, so it must fit in the pipe. A failure ends this function
  // only, and the caller goes on.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(PipeLineReader, SplitsAtLineFeedAndCarriageReturnUntilEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Collected out;
  auto reader = reader_on(fds[0], out);
  // Five characters over the limit: the reader delivers kMaxLine of them as one line and the
  // remaining "xxxxx" as the next.
  const std::string long_line(PipeLineReader::kMaxLine + 5, 'x');
  // "\r\n\n" leaves two empty pieces after "second", and neither is delivered. "no end" has no
  // terminator and comes out at end of file.
  write_all(fds[1], "first\nsecond\r\n\nframe=1\rframe=2\r" + long_line + "\nno end");
  ::close(fds[1]);
  reader->stop();  // end of file already reached or reached now
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"first", "second", "frame=1", "frame=2",
                                                  std::string(PipeLineReader::kMaxLine, 'x'),
                                                  "xxxxx", "no end"}));
  EXPECT_EQ(out.ends, 1) << "the quiet callback runs once more at the end";
}

TEST(PipeLineReader, StopReadsWhatIsBufferedAndReturnsWhileTheWriteEndStaysOpen) {
  const auto before = open_fds();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Collected out;
  {
    auto reader = reader_on(fds[0], out);
    write_all(fds[1], "a\nb\npartial");
    // "partial" has neither a line end nor an end of file behind it, so stop itself has to deliver
    // it.
    reader->stop();  // a writer that never closes (a stray grandchild) cannot hold it up
  }
  ::close(fds[1]);
  EXPECT_EQ(open_fds(), before) << "read end and wake pipe are closed";
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b", "partial"}));
}

TEST(PipeLineReader, DrainsAChildThatWritesMoreThanAPipeHolds) {
  // 1 MiB of warnings: a pipe nobody reads would stop the child at 64 KiB.
  auto p = Process::spawn("/bin/sh",
                          {"-c", "i=0; while [ $i -lt 16384 ]; do echo "
                                 "'0123456789012345678901234567890123456789012345678901234567890'"
                                 " >&2; i=$((i+1)); done"},
                          {.err = Stdio::Pipe});
  ASSERT_TRUE(p.has_value());
  std::atomic<int> lines = 0;
  auto reader = PipeLineReader::start(p->take_stderr(), [&](std::string_view) { ++lines; });
  ASSERT_TRUE(reader.has_value());
  // The order matters: wait returns only if the reader empties the pipe meanwhile, as the child
  // would otherwise block in a write. Stopping afterwards picks up what is still buffered, so the
  // count is exact.
  EXPECT_EQ(p->wait()->code, 0);
  (*reader)->stop();
  EXPECT_EQ(lines.load(), 16384);
}

TEST(PipeLineReader, QuietCallbackRunsWhileNothingArrives) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Collected out;
  auto reader = reader_on(fds[0], out, 5ms);
  // Polls for about 2 s at most. The lock is released before the sleep so that the callback can
  // get in, and waiting for two calls shows that it repeats.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(out.mutex);
      if (out.quiet >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  reader->stop();
  ::close(fds[1]);
  std::lock_guard lock(out.mutex);
  EXPECT_GE(out.quiet, 2);
}

}  // namespace
}  // namespace quorvel
