// The real application window (GTK + WebKitGTK) under Xvfb, driven through the test
// build's control channel: the page is served from the embedded files, talks to the
// core, and receives its events.
#include <thread>

#include "app_window.h"
#include "dashboard_double.h"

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

TEST_F(Window, ClosingEndsTheProcess) {
  start();
  ASSERT_TRUE(app->request({{"quit", true}}));
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvel
