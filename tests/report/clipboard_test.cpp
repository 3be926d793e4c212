#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "platform/clipboard.h"
#include "platform/process.h"
#include "scoped_env.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

struct ToolCase {
  const char* name;
  ClipboardEnvironment env;
  std::vector<ClipboardTool> expected;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ClipboardTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClipboardTools, FollowTheSession) {
  EXPECT_EQ(clipboard_tools(GetParam().env), GetParam().expected);
}

const ClipboardTool kWl{{"wl-copy"}};
const ClipboardTool kXclip{{"xclip", "-selection", "clipboard"}};
const ClipboardTool kPbcopy{{"pbcopy"}, {"LC_ALL", "LC_CTYPE=UTF-8", "LANG=en_US.UTF-8"}};

INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardTools,
    ::testing::Values(
        ToolCase{"macos", {true, "wayland-0", ":0"}, {kPbcopy}},
        ToolCase{"wayland", {false, "wayland-0", std::nullopt}, {kWl}},
        ToolCase{"xwayland", {false, "wayland-0", ":0"}, {kWl, kXclip}},
        ToolCase{"x11", {false, std::nullopt, ":1"}, {kXclip}},
        ToolCase{"empty_values_are_unset", {false, "", ""}, {}},
        ToolCase{"no_display", {false, std::nullopt, std::nullopt}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tools without environment changes, from their argv.
std::vector<ClipboardTool> plain(std::initializer_list<Argv> argvs) {
  std::vector<ClipboardTool> tools;
  for (const Argv& argv : argvs) tools.push_back({argv});
  return tools;
}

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
  auto copied = copy_to_clipboard(text, plain({{tool.string(), "-selection", "clipboard"}}));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(test::read_text(out), text);
  EXPECT_EQ(test::read_text(args), "-selection|clipboard|");
}

// pbcopy reads its input in the locale's encoding, and an application started from
// Finder has no locale: a stand-in pbcopy on PATH records what it was started with.
// Whatever the application's own locale variables, it must get the text's bytes
// unchanged, and a UTF-8 LC_CTYPE and LANG (pbcopy looks at both) that no LC_ALL
// overrides.
TEST(CopyToClipboard, PbcopyStartsWithAUtf8LocaleAndGetsTheSameBytes) {
  test::TempDir dir;
  const fs::path input = dir.path() / "input";
  const fs::path env = dir.path() / "env";
  fs::create_directories(dir.path() / "bin");
  const fs::path tool = script(dir, "bin/pbcopy",
                               "env > '" + env.string() + "'\ncat > '" + input.string() + "'");
  const std::string text =
      "# Übersicht\n- Hörer: 12\n- Русский: Здравствуйте\n- Ελληνικά: Καλημέρα\n- 🎙 “Zitat” – Ende\n" +
      large_text();
  struct Parent {
    const char* name;
    std::optional<std::string> lc_all, lc_ctype, lang;
  };
  for (const Parent& parent : {Parent{"finder_no_locale", std::nullopt, std::nullopt, std::nullopt},
                               Parent{"c_locale_everywhere", "C", "C", "C"},
                               Parent{"latin1_terminal", "de_DE.ISO-8859-1", std::nullopt, "de_DE"}}) {
    SCOPED_TRACE(parent.name);
    test::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    test::ScopedEnv lc_all("LC_ALL", parent.lc_all);
    test::ScopedEnv lc_ctype("LC_CTYPE", parent.lc_ctype);
    test::ScopedEnv lang("LANG", parent.lang);
    test::ScopedEnv kept("QUORVEL_KEPT", "yes");
    fs::remove(input);
    fs::remove(env);
    auto copied = copy_to_clipboard(text, clipboard_tools({true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(test::read_text(input), text) << "the clipboard gets the file's bytes";
    const std::string seen = "\n" + test::read_text(env);
    EXPECT_NE(seen.find("\nLC_CTYPE=UTF-8\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nLANG=en_US.UTF-8\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nLC_ALL="), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nQUORVEL_KEPT=yes\n"), std::string::npos) << "the rest is inherited";
    for (const char* name : {"\nLC_CTYPE=", "\nLANG="}) {
      size_t settings = 0;
      for (size_t at = seen.find(name); at != std::string::npos; at = seen.find(name, at + 1)) ++settings;
      EXPECT_EQ(settings, 1u) << name << seen;
    }
  }
}

TEST(CopyToClipboard, FirstToolThatStartsIsUsed) {
  test::TempDir dir;
  const fs::path out = dir.path() / "got";
  const fs::path tool = script(dir, "second", "cat > '" + out.string() + "'");
  auto copied = copy_to_clipboard("abc", plain({{(dir.path() / "missing").string()}, {tool.string()}}));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(test::read_text(out), "abc");
}

TEST(CopyToClipboard, NoToolThatStartsIsTheError) {
  test::TempDir dir;
  EXPECT_FALSE(copy_to_clipboard("abc", {}));
  auto copied = copy_to_clipboard("abc", plain({{(dir.path() / "missing").string()},
                                                {"quorvel-no-such-clipboard-tool"}}));
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("quorvel-no-such-clipboard-tool"), std::string::npos) << copied.error();
}

TEST(CopyToClipboard, ToolLeavingWithoutReadingIsNoFailure) {
  // Writing into a closed pipe must neither raise SIGPIPE here nor count as a failure.
  test::TempDir dir;
  const fs::path tool = script(dir, "tool", "exit 3");
  EXPECT_TRUE(copy_to_clipboard(large_text(), plain({{tool.string()}})));
  EXPECT_TRUE(copy_to_clipboard(large_text(), plain({{"/bin/true"}})));
}

TEST(CopyToClipboard, HangingToolIsKilledAndReapedAfterTheBound) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // Reads nothing and never exits on its own.
  const fs::path tool = script(dir, "tool", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  auto copied = copy_to_clipboard(large_text(), plain({{tool.string()}}), std::chrono::milliseconds(300));
  EXPECT_TRUE(copied);
  const pid_t pid = std::stoi(test::read_text(pid_file));
  // Reaped, not a zombie: the pid no longer exists at all.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether this process has no child left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

struct StopCase {
  const char* name;
  bool stopped_before;  // the stop arrives before the call, else while the tool hangs
  size_t text_size;     // beyond a pipe's buffer: the stop meets the writing, else the wait
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopCopy : public ::testing::TestWithParam<StopCase> {};

// The bound is long; a stop ends the copy long before it, and the tool is killed and
// reaped. Should the stop be ignored, the call still ends after the bound and fails.
TEST_P(StopCopy, EndsTheCopyAtOnceAndLeavesNoProcess) {
  const StopCase& c = GetParam();
  constexpr auto kBound = std::chrono::seconds(30);
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // Reads nothing and never exits on its own.
  const fs::path tool = script(dir, "tool", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  ASSERT_TRUE(no_children());
  StopSource stop;
  if (c.stopped_before) stop.request_stop();

  const auto start = std::chrono::steady_clock::now();
  auto copied = std::async(std::launch::async, [&] {
    return copy_to_clipboard(std::string(c.text_size, 'x'), plain({{tool.string()}}), kBound, stop.get_token());
  });
  if (!c.stopped_before) {
    ASSERT_TRUE(test::eventually([&] { return !test::read_text(pid_file).empty(); }))
        << "the tool did not start";
    stop.request_stop();
  }
  ASSERT_EQ(copied.wait_for(kBound / 3), std::future_status::ready) << "the stop was not seen";
  EXPECT_TRUE(copied.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound / 3);
  EXPECT_TRUE(no_children()) << "the tool was left running or unreaped";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopCopy,
    ::testing::Values(StopCase{"before_the_call", true, 1}, StopCase{"while_waiting_for_the_tool", false, 1},
                      StopCase{"while_writing", false, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

bool on_path(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads from `fd` until `stop` is seen, end of file, or 10 s pass.
std::string read_until(int fd, char stop) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    if (stop != '\0' && got.find(stop) != std::string::npos) break;
  }
  return got;
}

// The real xclip on a private X server: its parent leaves once it has read the text
// and a forked copy serves the selection, so the bounded wait returns at once and
// another client reads the same bytes back.
TEST(CopyToClipboard, RealXclipServesTheTextOnAPrivateXServer) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
  // xclip's serving copy is orphaned; as subreaper this process can reap it at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto xvfb = Process::spawn("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                             SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(xvfb) << xvfb.error();
  const int display_fd = xvfb->take_stdout();
  const std::string number = read_until(display_fd, '\n');
  ::close(display_fd);
  if (number.empty() || number.find('\n') == std::string::npos) {
    (void)xvfb->kill();
    (void)xvfb->wait();
    FAIL() << "Xvfb did not report a display";
  }
  const std::string display = ":" + number.substr(0, number.find('\n'));
  {
    test::ScopedEnv env("DISPLAY", display);
    const std::string text = "Grüße aus dem Report\n" + large_text();
    const auto tools = clipboard_tools({false, std::nullopt, display});
    ASSERT_EQ(tools.front().argv.front(), "xclip");
    EXPECT_TRUE(copy_to_clipboard(text, tools));

    auto reader = Process::spawn("xclip", {"-o", "-selection", "clipboard"},
                                 SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null});
    ASSERT_TRUE(reader) << reader.error();
    const int out = reader->take_stdout();
    EXPECT_EQ(read_until(out, '\0'), text);
    ::close(out);
    (void)reader->wait();
  }
  (void)xvfb->kill();
  (void)xvfb->wait();
  // With the server gone the serving xclip exits; reap it (and nothing is left).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) break;
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace quorvel
