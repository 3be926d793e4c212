// The record of started children against real processes: what a crashed run left
// running is ended at the next launch; a pid that now names another program, or
// nothing, is dropped without a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/child_record.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "processes.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh directory for one test. mkdtemp fills in the X characters in place, so the template
// must be a writable string; the destructor passes an error_code so that a failed removal does not
// throw.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "quorvel-children-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The `& wait` makes sh fork the sleep and stay on as its parent, so there are two processes, and
// ending sh alone would leave the sleep running.
Process sleeper(bool own_group = false, ChildRecord* record = nullptr) {
  auto p = Process::spawn("/bin/sh", {"-c", "sleep 600 & wait"},
                          {.own_process_group = own_group, .record = record});
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// The last run's record as a file: each entry's identity as given.
void write_record(const fs::path& file, const std::vector<ProcessIdentity>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back({{"pid", e.pid}, {"start", e.start_time}, {"path", e.path}});
  ASSERT_TRUE(write_file_atomic(file, dump_compact(list)));
}

// The wait matters: until it is reaped, an exited child is a zombie that still holds its pid.
// Afterwards the number names no process, unless the system hands it out again.
pid_t reaped_pid() {
  auto p = Process::spawn("/bin/true", {});
  EXPECT_TRUE(p);
  const pid_t pid = p->pid();
  (void)p->wait();
  return pid;
}

// How the recorded entry relates to the live child. Apart from the first, each value changes one
// field of a true identity, so the outcome hangs on that field alone.
enum class Entry { AliveAsRecorded, OtherStartTime, OtherProgram, Gone };
struct Case {
  const char* name;
  Entry entry;
  bool ended;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LeftOver : public ::testing::TestWithParam<Case> {};

TEST_P(LeftOver, OnlyAProcessAliveAsRecordedIsEnded) {
  const Case& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path / ChildRecord::kFileName;
  Process child = sleeper();
  auto identity = identify_process(child.pid());
  ASSERT_TRUE(identity);
  // /bin/sh is often a symbolic link; the identity holds the path of the program behind it, so the
  // expected value is resolved too.
  EXPECT_EQ(identity->path, fs::canonical("/bin/sh").string());
  ProcessIdentity entry = *identity;
  switch (c.entry) {
    case Entry::AliveAsRecorded: break;
    case Entry::OtherStartTime: entry.start_time += 1; break;  // the pid was reused since
    case Entry::OtherProgram: entry.path = "/usr/bin/ffmpeg"; break;
    // Start time and path stay those of the living child; the pid alone points elsewhere.
    case Entry::Gone: entry.pid = reaped_pid(); break;
  }
  write_record(file, {entry});

  // A second record over the same file stands for the next start. It gets no handle to the child,
  // just what the file says.
  ChildRecord next_launch(file);
  const auto outcome = next_launch.end_left_over();

  EXPECT_EQ(outcome.ended.size(), c.ended ? 1u : 0u);
  EXPECT_EQ(outcome.stale.size(), c.ended ? 0u : 1u);
  if (c.ended) {
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  } else {
    // The outer value says the query worked; an empty inner one says the child has not exited.
    EXPECT_FALSE(child.try_wait()->has_value()) << "a process not as recorded was signalled";
  }
  EXPECT_EQ(*read_file(file), "[]") << "every entry is dropped";
}

INSTANTIATE_TEST_SUITE_P(Table, LeftOver,
                         ::testing::Values(Case{"alive_as_recorded", Entry::AliveAsRecorded, true},
                                           Case{"pid_reused_later_start", Entry::OtherStartTime, false},
                                           Case{"pid_reused_other_program", Entry::OtherProgram, false},
                                           Case{"stale_entry", Entry::Gone, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child that led a group of its own is ended with what it forked.
TEST(ChildRecord, GroupLeaderIsEndedWithItsGroup) {
  TempDir dir;
  const fs::path file = dir.path / ChildRecord::kFileName;
  ChildRecord crashed_run(file);  // outlives the handle that notes the reap in it
  // As leader of its own group, sh has a group id equal to its pid, and the sleep it forks
  // inherits that group, so one signal to the group reaches both.
  std::optional<Process> child = sleeper(true, &crashed_run);
  // Until sh has forked its sleep (bounded).
  for (int i = 0; i < 500 && test::children_of(child->pid()).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto grandchildren = test::children_of(child->pid());
  ASSERT_EQ(grandchildren.size(), 1u);
  ChildRecord next_launch(file);
  const auto outcome = next_launch.end_left_over();
  ASSERT_EQ(outcome.ended.size(), 1u);
  EXPECT_EQ(outcome.ended[0].pid, child->pid());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  // The sleep is a child of sh and not of the test, so the test cannot wait for it and watches its
  // pid instead.
  EXPECT_TRUE(test::ends_within(grandchildren[0].pid, 5s)) << "its sleep was left running";
}

// Started and reaped in one run: the record holds the child only in between.
TEST(ChildRecord, HoldsAChildFromItsStartToItsReap) {
  TempDir dir;
  const fs::path file = dir.path / ChildRecord::kFileName;
  ChildRecord record(file);
  Process child = sleeper(false, &record);
  auto listed = parse_json_strict(*read_file(file));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["pid"], child.pid());
  EXPECT_EQ((*listed)[0]["start"], identify_process(child.pid())->start_time);
  (void)child.kill();
  (void)child.wait();
  // The reap is noted through the handle: the list is empty again without a further call on the
  // record.
  EXPECT_EQ(*read_file(file), "[]");
}

TEST(ChildRecord, DamagedFileEndsNothing) {
  TempDir dir;
  const fs::path file = dir.path / ChildRecord::kFileName;
  Process child = sleeper();
  const auto id = *identify_process(child.pid());
  // The entry is complete and matches a live process; just the closing bracket of the list is
  // missing. A reader that accepted the part before the damage would end the child.
  ASSERT_TRUE(write_file_atomic(file, "[{\"pid\":" + std::to_string(id.pid) + ",\"start\":" +
                                          std::to_string(id.start_time) + ",\"path\":\"" + id.path + "\"}"));
  ChildRecord next_launch(file);
  EXPECT_TRUE(next_launch.end_left_over().ended.empty());
  EXPECT_FALSE(child.try_wait()->has_value());
}

}  // namespace
}  // namespace quorvel
