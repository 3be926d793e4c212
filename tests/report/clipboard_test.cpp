#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/clipboard.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

struct ToolCase {
  const char* name;
  ClipboardEnvironment env;
  std::vector<Argv> expected;
};

class ClipboardTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClipboardTools, FollowTheSession) {
  EXPECT_EQ(clipboard_tools(GetParam().env), GetParam().expected);
}

const Argv kWl{"wl-copy"};
const Argv kXclip{"xclip", "-selection", "clipboard"};

INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardTools,
    ::testing::Values(
        ToolCase{"macos", {true, "wayland-0", ":0"}, {{"pbcopy"}}},
        ToolCase{"wayland", {false, "wayland-0", std::nullopt}, {kWl}},
        ToolCase{"xwayland", {false, "wayland-0", ":0"}, {kWl, kXclip}},
        ToolCase{"x11", {false, std::nullopt, ":1"}, {kXclip}},
        ToolCase{"empty_values_are_unset", {false, "", ""}, {}},
        ToolCase{"no_display", {false, std::nullopt, std::nullopt}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in tool: a shell script written for one test.
fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.path() / name;
  test::write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string large_text() {
  std::string text;
  while (text.size() < 300000) text += "Zeile mit Umlauten äöü und Zahl " + std::to_string(text.size()) + "\n";
  return text;
}

TEST(CopyToClipboard, FeedsTheWholeTextAndArguments) {
  test::TempDir dir;
  const fs::path out = dir.path() / "got";
  const fs::path args = dir.path() / "args";
  const fs::path tool = script(dir, "tool", "printf '%s|' \"$@\" > '" + args.string() + "'\ncat > '" +
                                                out.string() + "'");
  const std::string text = large_text();  // well beyond a pipe's buffer
  auto copied = copy_to_clipboard(text, {{tool.string(), "-selection", "clipboard"}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(test::read_text(out), text);
  EXPECT_EQ(test::read_text(args), "-selection|clipboard|");
}

TEST(CopyToClipboard, FirstToolThatStartsIsUsed) {
  test::TempDir dir;
  const fs::path out = dir.path() / "got";
  const fs::path tool = script(dir, "second", "cat > '" + out.string() + "'");
  auto copied = copy_to_clipboard("abc", {{(dir.path() / "missing").string()}, {tool.string()}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(test::read_text(out), "abc");
}

TEST(CopyToClipboard, NoToolThatStartsIsTheError) {
  test::TempDir dir;
  EXPECT_FALSE(copy_to_clipboard("abc", {}));
  auto copied = copy_to_clipboard("abc", {{(dir.path() / "missing").string()},
                                          {"quorvel-no-such-clipboard-tool"}});
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("quorvel-no-such-clipboard-tool"), std::string::npos) << copied.error();
}

TEST(CopyToClipboard, ToolLeavingWithoutReadingIsNoFailure) {
  // Writing into a closed pipe must neither raise SIGPIPE here nor count as a failure.
  test::TempDir dir;
  const fs::path tool = script(dir, "tool", "exit 3");
  EXPECT_TRUE(copy_to_clipboard(large_text(), {{tool.string()}}));
  EXPECT_TRUE(copy_to_clipboard(large_text(), {{"/bin/true"}}));
}

TEST(CopyToClipboard, HangingToolIsKilledAndReapedAfterTheBound) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // Reads nothing and never exits on its own.
  const fs::path tool = script(dir, "tool", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  auto copied = copy_to_clipboard(large_text(), {{tool.string()}}, std::chrono::milliseconds(300));
  EXPECT_TRUE(copied);
  const pid_t pid = std::stoi(test::read_text(pid_file));
  // Reaped, not a zombie: the pid no longer exists at all.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CopyToClipboard, StopEndsTheWaitAtOnce) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const fs::path tool = script(dir, "tool", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(copy_to_clipboard("x", {{tool.string()}}, std::chrono::minutes(10), stop.get_token()));
  // Whether the script got to write its pid first or not, nothing of it is left.
  if (fs::exists(pid_file) && !test::read_text(pid_file).empty()) {
    EXPECT_EQ(::kill(std::stoi(test::read_text(pid_file)), 0), -1);
  }
}

}  // namespace
}  // namespace quorvel
