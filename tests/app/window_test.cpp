// The real application window (GTK + WebKitGTK) under Xvfb, driven through the test
// build's control channel: the page is served from the embedded files, talks to the
// core, and receives its events.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app_window.h"
#include "close_request.h"
#include "dashboard_double.h"
#include "media.h"
#include "private_network.h"
#include "processes.h"
#include "silent_secret_service.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Window : public test::AppWindow {
 protected:
  Window() : AppWindow("window") {}
};

TEST_F(Window, PageLoadsFromTheSchemeAndTalksToTheCore) {
  const fs::path cfg_dir = config_dir();
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json",
                   R"({"local_rtmp":"rtmp://127.0.0.1/live/vom-file","dashboard_url":"https://d.example"})");
  start();

  EXPECT_EQ(eval("return location.href"), "app://localhost/index.html");
  EXPECT_EQ(eval("return document.title"), "Quorvel Bridge");
  EXPECT_EQ(eval("return [window.innerWidth, window.innerHeight]"), Json::array({520, 640}));

  // The page asked for the settings at start and shows the loaded local URL.
  EXPECT_TRUE(eventually("return document.querySelector('input')?.value === 'rtmp://127.0.0.1/live/vom-file'"));
  Json cfg = eval("return await window.__quorvel.invoke('get_config')");
  EXPECT_EQ(cfg["local_rtmp"], "rtmp://127.0.0.1/live/vom-file");
  EXPECT_EQ(cfg["dashboard_url"], "https://d.example");
  EXPECT_TRUE(cfg["ffmpeg_path"].is_null());

  // Unknown names (letter case counts) are the shell's error; the Promise rejects.
  EXPECT_EQ(eval("try { await window.__quorvel.invoke('Get_Config'); return 'resolved'; } "
                 "catch (e) { return e; }"),
            "Befehl `Get_Config` nicht gefunden");
  EXPECT_EQ(eval("try { await window.__quorvel.invoke('save_config', {cfg: {local_rtmp: 1}}); return 'resolved'; }"
                 " catch (e) { return String(e).startsWith('Ungültiges Argument `cfg`'); }"),
            true);

  // Events from a core thread arrive in order, and outside text stays text.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(app->request({{"emit_log", {"info", "Zeile " + std::to_string(i) + " <b>fett</b>"}}}));
  }
  EXPECT_TRUE(eventually("const t = document.body.innerText; const a = t.indexOf('Zeile 1 <b>fett</b>'), "
                         "b = t.indexOf('Zeile 2'), c = t.indexOf('Zeile 3'); return a >= 0 && a < b && b < c"));
  EXPECT_EQ(eval("return document.querySelectorAll('b').length"), 0);
  screenshot("main");
}

TEST_F(Window, NeverNavigatesAwayFromItsOwnPage) {
  start();
  eval("location.href = 'https://quorvel.invalid/'; return true");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(eval("return location.href"), "app://localhost/index.html");
  eval("window.open('file:///etc/passwd'); return true");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(eval("return location.href"), "app://localhost/index.html");
  // Unknown paths of the scheme are answered with the page document.
  EXPECT_EQ(eval("const r = await fetch('app://localhost/gibt/es/nicht'); const t = await r.text(); "
                 "return t.includes('<div id=')"),
            true);
}

// The operator's pipeline service may send no CORS header: the page may still read
// the configured pipeline origin, and only that one.
TEST_F(Window, PageReadsTheConfiguredPipelineOriginOnly) {
  test::DashboardDouble pipeline, other;  // plain services without CORS headers
  const std::string status = R"({"current_turn":7,"translations_per_lang":{"de":7},"recent_transcript":["Hallo"]})";
  pipeline.script("/status", test::Answer{.body = status});
  pipeline.script("/languages", test::Answer{.body = R"({"languages":[{"code":"de","name":"Deutsch"}]})"});
  other.script("/status", test::Answer{.body = status});
  // WebKit's allow-list names hosts, not ports: the other service is another host.
  const std::string other_url = "http://localhost:" + std::to_string(other.port());
  const fs::path cfg_dir = config_dir();
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json", dump_compact(Json{{"local_rtmp", ""},
                                                              {"dashboard_url", "https://d.example"},
                                                              {"pipeline_url", pipeline.base_url() + "//"}}));
  start();
  EXPECT_TRUE(eventually("return document.body.textContent.includes('Turn #7')", 30s))
      << "the configured pipeline origin is readable";
  EXPECT_EQ(eval("try { await fetch('" + other_url + "/status'); return 'read'; } catch (e) { return 'blocked'; }"),
            "blocked");

  // After a save with another pipeline origin, that one is readable instead.
  Json cfg = eval("return await window.__quorvel.invoke('get_config')");
  cfg["pipeline_url"] = other_url;
  ASSERT_TRUE(eval("await window.__quorvel.invoke('save_config', {cfg: " + dump_compact(cfg) + "}); return true") ==
              true);
  EXPECT_EQ(eval("try { const r = await fetch('" + other_url + "/status'); return (await r.json()).current_turn; }"
                 " catch (e) { return 'blocked'; }"),
            7);
}

// The set-up logs before the page exists; the page must show those lines once, not
// once more with the live events.
TEST_F(Window, StartUpWarningReachesThePageLog) {
  // No mediamtx next to the test build, and nginx's RTMP module hidden by an empty
  // directory in a mount namespace of the application's own: no ingest server at all.
  // bubblewrap makes that namespace without root (in a user namespace that keeps the
  // user's own id, so the session bus still knows the application).
  start({"bwrap", "--dev-bind", "/", "/", "--tmpfs", "/usr/lib/nginx/modules", "--"});
  const std::string warning = "mediamtx-Binary nicht gefunden — Port 1935 muss extern bereitgestellt werden";
  ASSERT_TRUE(page_shows(warning)) << page_text();
  EXPECT_EQ(eval("return document.body.textContent.split(" + dump_compact(Json(warning)) + ").length - 1"), 1);
}

TEST_F(Window, IngestServerStartReachesThePageLog) {
  start();
  const std::string started = "nginx-rtmp gestartet (PID ";
  ASSERT_TRUE(page_shows(started)) << page_text();
  EXPECT_EQ(eval("return document.body.textContent.split(" + dump_compact(Json(started)) + ").length - 1"), 1);
}

// The media path of a live event: OBS (a synthetic publisher) on a local nginx-rtmp,
// the dashboard double reporting a ready instance whose ingest is a second nginx-rtmp.
// In a network of its own, so that the application's RTMP server owns port 1935 and its
// master and worker are among the children that must end with the application.
class StreamingWindow : public test::PrivateNetwork, public test::AppWindow {
 protected:
  StreamingWindow() : AppWindow("window") {}

  void start_streaming() {
    ASSERT_EQ(error(), "") << "the application's RTMP server needs port 1935 of its own";
    ASSERT_EQ(local.start(), "");
    ASSERT_EQ(remote.start(), "");
    obs = std::make_unique<test::SyntheticPublisher>(local.url("obs"));
    ASSERT_TRUE(test::probe_until(dir.path(), local.url("obs"), 30s)) << "publisher did not start";
    dash.script("/api/instance-info",
                test::Answer{.body = dump_compact(Json{{"state", "ready"}, {"rtmp_url", ingest()}})});
    dash.script("/api/status", test::Answer{.body = R"({"state":"ready","instance_id":1,"gpu":"RTX 4090"})"});
    fs::create_directories(config_dir());
    test::write_text(config_dir() / "config.json",
                     dump_compact(Json{{"local_rtmp", local.url("obs")}, {"dashboard_url", dash.base_url()}}));
    start();
    ASSERT_EQ(eval("return await window.__quorvel.invoke('start_bridge')"), nullptr);
    ASSERT_TRUE(page_shows("Stream aktiv", 45s)) << page_text();
    ASSERT_TRUE(test::probe_until(dir.path(), ingest(), 40s)) << "nothing arrives at the ingest";
    auto forwarders = test::children_of(app->pid(), "ffmpeg");
    ASSERT_EQ(forwarders.size(), 1u);
    forwarder = forwarders[0].pid;
  }

  std::string ingest() const { return remote.url("ingest"); }

  // Everything the application started, WebKit's helpers included, ends with it.
  void expect_nothing_left(std::chrono::milliseconds forwarder_limit) {
    EXPECT_TRUE(test::ends_within(forwarder, forwarder_limit)) << "ffmpeg outlived the application";
    for (pid_t child : children) EXPECT_TRUE(test::ends_within(child, 15s)) << "child " << child << " outlived it";
    EXPECT_TRUE(test::eventually([&] { return test::probe_streams(dir.path(), ingest()).empty(); }, 30s))
        << "the ingest still receives the stream";
  }

  // Every descendant: the RTMP server's worker is a child of its master, not of ours.
  void remember_children() {
    std::vector<pid_t> parents{app->pid()};
    int rtmp_server = 0;
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      for (const auto& c : test::children_of(parent)) {
        children.push_back(c.pid);
        parents.push_back(c.pid);
        if (c.comm == "nginx") ++rtmp_server;
      }
    }
    EXPECT_EQ(rtmp_server, 2) << "the application's RTMP server (master and worker) is not running";
  }

  test::RtmpServer local{dir.path() / "local-rtmp", test::free_port()};
  test::RtmpServer remote{dir.path() / "remote-rtmp", test::free_port()};
  std::unique_ptr<test::SyntheticPublisher> obs;
  test::DashboardDouble dash;
  pid_t forwarder = -1;
  std::vector<pid_t> children;
};

TEST_F(StreamingWindow, ReloadWhileStreamingShowsTheTruth) {
  start_streaming();
  ASSERT_TRUE(eval("window.__before_reload = true; setTimeout(() => location.reload(), 50); return true") == true);
  ASSERT_TRUE(eventually("return !window.__before_reload && document.readyState === 'complete' && "
                         "document.body.innerText.includes('Bridge')",
                         60s));
  // The reloaded page shows the running bridge, not "Gestoppt".
  EXPECT_TRUE(page_shows("Stream aktiv")) << page_text();
  EXPECT_TRUE(page_shows("→ " + ingest())) << page_text();
  EXPECT_EQ(eval("return document.querySelector('.status-card')?.dataset.state"), "streaming");
  EXPECT_TRUE(page_shows("ffmpeg → " + ingest())) << "the log since start is handed over too";
  // And it offers the stop, which works.
  ASSERT_TRUE(eventually("return [...document.querySelectorAll('button')].some((b) => "
                         "b.textContent.trim() === 'Bridge stoppen' && !b.disabled)"))
      << page_text();
  eval("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Bridge stoppen').click(); "
       "return true");
  EXPECT_TRUE(eventually("return document.querySelector('.status-card')?.dataset.state === 'stopped'")) << page_text();
  EXPECT_TRUE(test::ends_within(forwarder, 10s));
}

TEST_F(StreamingWindow, CloseRequestWhileStreamingEndsCleanly) {
  start_streaming();
  remember_children();
  ASSERT_GE(test::send_close_request(app->pid()), 1) << "no window of the application found";
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal);
  expect_nothing_left(1s);
}

class QuitSignal : public StreamingWindow, public ::testing::WithParamInterface<int> {};

TEST_P(QuitSignal, WhileStreamingEndsCleanlyWithStatusZero) {
  start_streaming();
  remember_children();
  ASSERT_EQ(::kill(app->pid(), GetParam()), 0);
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal) << "ended by the signal, without the quit path";
  expect_nothing_left(1s);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A key pressed in the application's window as a user would: xdotool gives the window
// the input focus and types the keys through the X server's XTEST extension. Returns
// what went wrong, or "".
std::string press_in_window(pid_t pid, const std::string& keys) {
  auto run = [](std::vector<std::string> args, std::string* out) -> std::string {
    auto child = Process::spawn("xdotool", std::move(args), {Stdio::Null, Stdio::Pipe, Stdio::Inherit});
    if (!child) return "xdotool: " + child.error();
    const int fd = child->take_stdout();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    auto status = child->wait();
    if (!status || status->code != 0) return "xdotool failed";
    if (out) *out = text;
    return "";
  };
  std::string windows;
  if (auto e = run({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &windows); !e.empty()) return e;
  const std::string window = windows.substr(0, windows.find('\n'));
  if (window.empty()) return "no visible window of the application";
  return run({"windowfocus", "--sync", window, "key", "--clearmodifiers", keys}, nullptr);
}

// How many windows of `pid` are on the screen (mapped), or -1 when xdotool fails.
// xdotool ends with status 1 when it finds none.
int visible_windows(pid_t pid) {
  auto child = Process::spawn("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)},
                              {Stdio::Null, Stdio::Pipe, Stdio::Null});
  if (!child) return -1;
  const int fd = child->take_stdout();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  auto status = child->wait();
  if (!status || (status->code != 0 && status->code != 1)) return -1;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The desktop's keys take the quit path too: Ctrl+Q quits, Ctrl+W closes the window.
class QuitKey : public StreamingWindow, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuitKey, WhileStreamingEndsCleanlyWithStatusZero) {
  start_streaming();
  remember_children();
  // The page has the keyboard, as when the operator has just typed in it.
  eval("document.querySelector('input')?.focus(); return true");
  ASSERT_EQ(press_in_window(app->pid(), GetParam()), "");
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal);
  expect_nothing_left(1s);
}

INSTANTIATE_TEST_SUITE_P(Keys, QuitKey, ::testing::Values("ctrl+q", "ctrl+w"), [](const auto& info) {
  return std::string(info.param) == "ctrl+q" ? "CtrlQ" : "CtrlW";
});

TEST_F(StreamingWindow, KilledApplicationLeavesNoChild) {
  start_streaming();
  remember_children();
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  auto status = app->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The kernel ends the forwarder at once; there is no quit path to wait for.
  expect_nothing_left(2s);
}

// A keyring that never answers (an unlock prompt nobody answers) must not freeze the
// window: while save_config waits, the page answers and events arrive.
class SilentKeyringWindow : public Window {
 protected:
  // The save's write waits this long: more than the test's look at the page takes.
  static constexpr KeyringBounds kBounds{1s, 8s};
  test::SilentSecretService silent{kBounds};  // after the fixture's keyring: its bus wins
};

TEST_F(SilentKeyringWindow, PageStaysAliveWhileSaveWaits) {
  start();
  // The start-up load gave up on the keyring; the page has its settings.
  ASSERT_TRUE(eventually("return document.querySelector('input') !== null", 30s));
  Json cfg = eval("return await window.__quorvel.invoke('get_config')");
  ASSERT_TRUE(cfg.is_object()) << cfg.dump();
  cfg["local_rtmp"] = "rtmp://127.0.0.1/live/neu";

  // The secrets the keyring did not give are "unknown": saving their empty fields
  // leaves the keyring alone, and the log says so.
  const int calls_before_empty = silent.calls();
  EXPECT_EQ(eval("return await window.__quorvel.invoke('save_config', {cfg: " + dump_compact(cfg) +
                 "}).then(() => 'ok', (e) => String(e))"),
            "ok");
  EXPECT_EQ(silent.calls(), calls_before_empty) << "an empty field of an unread secret asked the keyring";
  EXPECT_TRUE(page_shows("Bridge-Token: Schlüsselbund beim Start nicht lesbar", 10s));

  // A typed value is written, which waits on the keyring.
  cfg["bridge_token"] = "neues-token";
  const int calls_before = silent.calls();
  ASSERT_EQ(eval("window.__saved = undefined; window.__quorvel.invoke('save_config', {cfg: " + dump_compact(cfg) +
                 "}).then(() => { window.__saved = 'ok'; }, (e) => { window.__saved = String(e); }); return true"),
            true);
  ASSERT_TRUE(test::eventually([&] { return silent.calls() > calls_before; }, 10s)) << "the save never asked";

  // The window answers at once, and an event from the core reaches the page.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(eval("return window.__saved === undefined ? 'waiting' : window.__saved"), "waiting");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kBounds.write)
      << "the window was blocked (for as long as the keyring write waits)";
  ASSERT_TRUE(app->request({{"emit_log", {"info", "Ereignis während des Speicherns"}}}));
  EXPECT_TRUE(page_shows("Ereignis während des Speicherns", 10s));
  EXPECT_EQ(eval("return window.__saved === undefined ? 'waiting' : window.__saved"), "waiting")
      << "the save did not wait on the keyring at all";

  // The save answers within its bound, as the page expects.
  ASSERT_TRUE(eventually("return window.__saved !== undefined", 40s));
  EXPECT_EQ(eval("return window.__saved"), "Schreiben fehlgeschlagen: Zeitüberschreitung beim Schlüsselbund");
}

// The quit path while the keyring never answers, so that the ordered lane is busy
// for the whole quit: during the set-up's settings load (before it starts the RTMP
// server), or during a save_config (the server runs). In its own network, where
// port 1935 is the application's alone.
enum class QuitBy { Close, Term, Int };
enum class KeyringSilentDuring { SetUp, Save };
struct QuitCase {
  QuitBy by;
  KeyringSilentDuring during;
};

class SlowQuit : public test::PrivateNetwork, public test::AppWindow {
 protected:
  SlowQuit() : AppWindow("window") {}

  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(error(), "") << "the application's RTMP server needs port 1935 of its own";
  }

  // Its set-up (two reads at once, each bounded) has given up on the keyring and
  // started the server; a save_config then waits on the keyring (each write bounded).
  void start_and_begin_a_save() {
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page_shows("nginx-rtmp gestartet (PID ", 60s)) << page_text();
    ASSERT_TRUE(test::port_open(1935));
    Json cfg = eval("return await window.__quorvel.invoke('get_config')");
    ASSERT_TRUE(cfg.is_object()) << cfg.dump();
    cfg["local_rtmp"] = "rtmp://127.0.0.1/live/neu";
    cfg["bridge_token"] = "neues-token";  // a new value: the save writes it to the keyring
    const int calls_before = silent.calls();
    ASSERT_EQ(eval("window.__saved = undefined; window.__quorvel.invoke('save_config', {cfg: " + dump_compact(cfg) +
                   "}).then(() => { window.__saved = 'ok'; }, (e) => { window.__saved = String(e); }); return true"),
              true);
    ASSERT_TRUE(test::eventually([&] { return silent.calls() > calls_before; }, 10s)) << "the save never asked";
  }

  // Right before the quit: the save still waits on the keyring, so the quit meets a
  // busy lane (a bound too short for this machine would test an idle one).
  void expect_save_still_waiting() {
    ASSERT_EQ(eval("return window.__saved === undefined ? 'waiting' : window.__saved"), "waiting")
        << "the save ended before the quit: the keyring's write bound is too short for this machine";
  }

  // Right before the quit: the set-up still waits on the keyring (no server yet).
  void expect_set_up_still_waiting() {
    ASSERT_TRUE(test::children_of(app->pid(), "nginx").empty())
        << "the set-up was done before the quit: the keyring's read bound is too short for this machine";
  }

  bool private_directory_left() const {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("quorvel-nginx-rtmp-")) return true;
    }
    return false;
  }

  // Both long enough for the steps between the keyring's first call and the quit
  // (finding the window for a close request among them, on a loaded machine); the
  // tests then wait only for what is left of them.
  static constexpr KeyringBounds kBounds{8s, 8s};
  test::SilentSecretService silent{kBounds};  // after the fixture's keyring: its bus wins
};

std::string quit_case_name(const ::testing::TestParamInfo<QuitCase>& info) {
  const std::string by = info.param.by == QuitBy::Close ? "Close" : info.param.by == QuitBy::Term ? "Term" : "Int";
  return by + (info.param.during == KeyringSilentDuring::SetUp ? "DuringSetUp" : "DuringSave");
}

class QuitWhileKeyringSilent : public SlowQuit, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitWhileKeyringSilent, FreesThePortAtOnceSurvivesASecondSignalAndLeavesNothing) {
  const QuitCase c = GetParam();
  if (c.during == KeyringSilentDuring::SetUp) {
    start_window();
    ASSERT_TRUE(test::eventually([&] { return silent.calls() > 0; }, 20s)) << "the set-up never asked";
    ASSERT_TRUE(test::children_of(app->pid(), "nginx").empty()) << "the set-up was already done";
  } else {
    start_and_begin_a_save();
  }
  if (HasFatalFailure()) return;
  const pid_t pid = app->pid();
  ASSERT_TRUE(test::eventually([&] { return visible_windows(pid) == 1; }, 20s)) << "no window on the screen";

  auto still_waiting = [&] {
    if (c.during == KeyringSilentDuring::SetUp) {
      expect_set_up_still_waiting();
    } else {
      expect_save_still_waiting();
    }
  };
  if (c.by == QuitBy::Close) {
    // The window may not be on the screen yet in the set-up's first moments.
    bool sent = false;
    ASSERT_TRUE(test::eventually([&] {
      still_waiting();
      if (HasFatalFailure()) return true;
      sent = test::send_close_request(pid) >= 1;
      return sent;
    }, 20s)) << "no window of the application found";
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sent);
  } else {
    still_waiting();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::kill(pid, c.by == QuitBy::Int ? SIGINT : SIGTERM), 0);
  }
  // The window goes first, and the server before the lane, which still waits on the
  // keyring (the process is still there).
  EXPECT_TRUE(test::eventually([&] { return visible_windows(pid) == 0; }, 3s)) << "the window stays on the screen";
  EXPECT_TRUE(test::eventually([] { return !test::port_open(1935); }, 3s)) << "port 1935 still served";
  EXPECT_FALSE(test::process_ended(pid)) << "seen only at the end, not first";
  // A second Ctrl-C (or a second `kill`) while the quit waits changes nothing.
  ::kill(pid, c.by == QuitBy::Int ? SIGINT : SIGTERM);

  // Until the end no server is started again: not by a set-up that got its answer late.
  bool served = false;
  std::optional<ExitStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    if (!test::children_of(pid, "nginx").empty() || test::port_open(1935)) served = true;
    status = app->wait_exit(50ms);
  }
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal) << "ended by the second signal, halfway through the quit";
  EXPECT_FALSE(served) << "a server ran again after the quit began";
  EXPECT_FALSE(private_directory_left());
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitWhileKeyringSilent,
    ::testing::Values(QuitCase{QuitBy::Close, KeyringSilentDuring::SetUp},
                      QuitCase{QuitBy::Term, KeyringSilentDuring::SetUp},
                      QuitCase{QuitBy::Int, KeyringSilentDuring::SetUp},
                      QuitCase{QuitBy::Close, KeyringSilentDuring::Save},
                      QuitCase{QuitBy::Term, KeyringSilentDuring::Save},
                      QuitCase{QuitBy::Int, KeyringSilentDuring::Save}),
    quit_case_name);

// A launch while the previous instance is still quitting (its lane waits on the
// keyring) waits for that quit to end, then serves port 1935 itself.
TEST_F(SlowQuit, SecondStartDuringASlowQuitEndsWithOneServer) {
  start_and_begin_a_save();
  if (HasFatalFailure()) return;
  expect_save_still_waiting();
  if (HasFatalFailure()) return;
  std::unique_ptr<test::JsonLinesChild> first = std::move(app);
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);

  start_window({}, 180s);  // the first one's quit waits for its save's keyring writes
  if (HasFatalFailure()) return;
  auto status = first->wait_exit(60s);
  ASSERT_TRUE(status) << "the first instance did not end";
  EXPECT_EQ(status->code, 0);
  // Its set-up gives up on the silent keyring first (one read bound), then starts the server.
  EXPECT_TRUE(test::eventually(
      [&] { return test::children_of(app->pid(), "nginx").size() == 1 && test::port_open(1935); }, 60s))
      << "the second instance does not serve port 1935";
  ASSERT_TRUE(app->request({{"quit", true}}));
  status = app->wait_exit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Whether anyone holds the quit lock for a quit: a shared lock, as a launch takes it,
// cannot be had then.
bool quit_lock_held_for_a_quit(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// A quit that begins while a launch has taken the quit lock but not yet registered on
// the bus waits for that registration, its main loop still serving (registering beside
// it asks it for its actions): the launch finds the running instance on the bus, hands
// it the activation and ends, instead of becoming a second primary whose RTMP server
// would find the port taken. Then the quit goes on.
TEST_F(Window, QuitBetweenALaunchsLockAndItsRegistrationWaitsForIt) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) GTEST_SKIP() << "needs XDG_RUNTIME_DIR (run as scripts/test does)";
  const fs::path lock = fs::path(runtime) / "com.quorvel.bridge.quit.lock";
  start();
  if (HasFatalFailure()) return;
  std::unique_ptr<test::JsonLinesChild> first = std::move(app);
  std::unique_ptr<test::JsonLinesChild> launch;
  {
    test::ScopedEnv hold{{"QUORVEL_TESTABLE_HOLD_LAUNCH", "1"}};
    launch = std::make_unique<test::JsonLinesChild>(QUORVEL_TESTABLE, std::vector<std::string>{});
  }
  ASSERT_TRUE(launch->wait_for([](const Json& l) { return l.contains("locked"); }, 60s)) << "the launch never got the lock";
  ASSERT_TRUE(first->request({{"quit", true}}));
  ASSERT_TRUE(test::eventually([&] { return visible_windows(first->pid()) == 0; }, 20s)) << "the quit did not begin";
  EXPECT_FALSE(quit_lock_held_for_a_quit(lock)) << "the quit went on during the launch's registration";
  EXPECT_FALSE(test::process_ended(first->pid()));
  launch->send_raw("");  // it registers now
  auto status = launch->wait_exit(60s);
  ASSERT_TRUE(status) << "the launch did not end";
  EXPECT_EQ(status->code, 0) << launch->stderr_tail();
  for (const Json& line : launch->lines()) EXPECT_FALSE(line.contains("ready")) << "a second window";
  status = first->wait_exit(60s);
  ASSERT_TRUE(status) << "the first instance did not end";
  EXPECT_EQ(status->code, 0) << first->stderr_tail();
}

TEST_F(Window, ClosingEndsTheProcess) {
  start();
  ASSERT_TRUE(app->request({{"quit", true}}));
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvel
