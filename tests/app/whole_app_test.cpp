// The whole application as an operator uses it: the real window (under Xvfb) and core,
// its own RTMP ingest server on port 1935, Debian's ffmpeg as the forwarder, nginx-rtmp
// as the remote ingest, and the dashboard and pipeline doubles — driven only through
// the page. The test runs in a network of its own so that port 1935 is the
// application's whatever else runs on the machine (the X server and the session bus
// are reached through their socket files, which every network shares).
#include <algorithm>
#include <fstream>

#include "app_window.h"
#include "dashboard_double.h"
#include "media.h"
#include "pipeline_double.h"
#include "private_network.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Small helpers the test installs into the page: fields by their label, buttons by
// their text, and typing that Svelte sees.
constexpr const char* kPageHelpers = R"JS(
window.__t = {
  field(label) {
    for (const l of document.querySelectorAll('label')) {
      if (l.textContent.trim().startsWith(label)) return l.querySelector('input');
    }
    throw new Error('no field ' + label);
  },
  type(label, text) {
    const input = this.field(label);
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  },
  button(text) {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text);
    if (!b) throw new Error('no button ' + text);
    return b;
  },
  click(text) { const b = this.button(text); if (b.disabled) throw new Error('disabled: ' + text); b.click(); return true; },
  text() { return document.body.innerText; },
};
return true;
)JS";

std::string json_string(const std::string& s) { return dump_compact(Json(s)); }

// The private network comes first: the window fixture starts the test's keyring bus,
// and the thread that spawns it spawns every later child in its own namespace.
class WholeApp : public test::PrivateNetwork, public test::AppWindow {
 protected:
  WholeApp() : AppWindow("whole-app") {}
};

// Processes whose command line names `needle` (the application's RTMP server names
// its private directory under the test's TMPDIR).
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(entry.path().filename().string() + ": " + cmdline);
  }
  return out;
}

TEST_F(WholeApp, OperatorConnectsStreamsExportsAndStops) {
  ASSERT_EQ(error(), "") << "the application's RTMP server needs port 1935 of its own";
  test::RtmpServer remote(dir.path() / "remote-rtmp", test::free_port());
  ASSERT_EQ(remote.start(), "");
  const std::string local_url = "rtmp://127.0.0.1:1935/live/obs";

  // The remote services.
  test::DashboardDouble dash;
  dash.script("/api/instance-info", test::Answer{.body = R"({"state":"starting","rtmp_url":null})"});
  dash.script("/api/status",
              test::Answer{.body = R"({"state":"starting","instance_id":4711,"gpu":"RTX 4090","detail":"Lade Modelle",
                                       "progress":{"disk_usage":42.0,"disk_space":105,"cpu_util":12.4,"gpu_util":3,
                                                   "start_date":1765843200}})"});
  auto pipeline = test::PipelineDouble::start();
  ASSERT_TRUE(pipeline) << pipeline.error();
  std::ifstream scenario_file(QUORVEL_PIPELINE_SESSION);
  ASSERT_TRUE((*pipeline)->load_scenario(nlohmann::ordered_json::parse(scenario_file)));

  // The pipeline address has no field on the page: it comes with the settings file.
  const fs::path cfg_dir = config_dir();
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json", dump_compact(Json{{"local_rtmp", ""},
                                                              {"dashboard_url", "https://dashboard.quorvel.example"},
                                                              {"pipeline_url", (*pipeline)->base_url() + "/"}}));
  fs::create_directories(dir.path() / "Desktop");

  start();
  ASSERT_EQ(eval(kPageHelpers), true);

  // The media path: OBS, as a synthetic publisher, pushes to the application's server.
  ASSERT_TRUE(test::eventually([] { return test::port_open(1935); }, 20s)) << "the application serves no RTMP";
  test::SyntheticPublisher obs(local_url);
  ASSERT_TRUE(test::probe_until(dir.path(), local_url, 30s)) << "the publisher reaches no server on 1935";
  EXPECT_TRUE(page_shows("Gestoppt"));

  // Settings, as the operator types them.
  eval("return __t.type('Lokale OBS-RTMP-URL', " + json_string("  " + local_url + " ") + ")");
  eval("return __t.click('▸ Erweitert')");
  ASSERT_TRUE(eventually("return !!__t.field('Dashboard-URL')"));
  eval("return __t.type('Dashboard-URL', " + json_string(dash.base_url() + "/") + ")");
  eval("return __t.type('Bridge-Token', 'token-ü-42')");
  eval("return __t.type('Admin-PIN', '12 34')");
  eval("return __t.click('Erweiterte Einstellungen speichern')");
  ASSERT_TRUE(test::eventually([&] {
    return test::read_text(cfg_dir / "config.json").find(dash.base_url()) != std::string::npos;
  }));
  const std::string saved = test::read_text(cfg_dir / "config.json");
  EXPECT_EQ(saved.find("token-ü-42"), std::string::npos) << "secrets never go into the file";
  EXPECT_NE(saved.find("\"local_rtmp\": \"" + local_url + "\""), std::string::npos) << "trimmed: " << saved;
  screenshot("1-settings");

  // Connect: the bridge polls the dashboard with the token and waits.
  eval("return __t.click('Bridge verbinden')");
  ASSERT_TRUE(page_shows("Wartet auf Vast.ai")) << page_text();
  ASSERT_TRUE(dash.wait_for_requests("/api/instance-info", 1));
  EXPECT_EQ(dash.requests("/api/instance-info")[0].header("X-Bridge-Token"), "token-ü-42");
  ASSERT_TRUE(page_shows("wird gestartet")) << "instance card from the progress events: "
                                            << dash.requests("/api/status").size() << " status requests\n"
                                            << page_text();
  EXPECT_TRUE(page_shows("42.0 GB / 105 GB"));
  EXPECT_EQ(eval("return __t.field('Lokale OBS-RTMP-URL').disabled"), true);
  screenshot("2-waiting");

  // The instance turns ready: within one poll cycle the stream runs to the ingest.
  const std::string ingest = remote.url("ingest");
  dash.script("/api/instance-info", test::Answer{.body = dump_compact(Json{{"state", "ready"}, {"rtmp_url", ingest}})});
  dash.script("/api/status", test::Answer{.body = R"({"state":"ready","instance_id":4711,"gpu":"RTX 4090"})"});
  ASSERT_TRUE(page_shows("Stream aktiv", 45s)) << page_text();
  EXPECT_TRUE(page_shows("→ " + ingest));
  EXPECT_TRUE(page_shows("ffmpeg → " + ingest));
  EXPECT_TRUE(test::probe_until(dir.path(), ingest, 40s)) << "no audio and video at the remote server";

  // The live pipeline card, then the report.
  ASSERT_TRUE(page_shows("Live-Übersetzung")) << page_text();
  EXPECT_TRUE(page_shows("Turn #42"));
  screenshot("3-streaming");
  eval("return __t.click('📋 Report exportieren')");
  const fs::path report = dir.path() / "Desktop" / "quorvel-report-2026-12-15_abend.md";
  ASSERT_TRUE(page_shows("Report gespeichert", 30s)) << page_text();
  ASSERT_TRUE(fs::exists(report));
  EXPECT_TRUE(test::read_text(report).starts_with("# Quorvel Session Report\n\n**Session:** `2026-12-15/abend`"));

  // Stop: back to "Gestoppt", and the forwarder is gone from the remote server.
  eval("return __t.click('Bridge stoppen')");
  ASSERT_TRUE(eventually("return document.querySelector('.status-card')?.dataset.state === 'stopped'")) << page_text();
  EXPECT_TRUE(page_shows("Bridge beendet"));
  EXPECT_TRUE(test::eventually([&] { return test::probe_streams(dir.path(), ingest).empty(); }, 30s))
      << "the forwarder still publishes after the stop";
  screenshot("4-stopped");

  ASSERT_TRUE(app->request({{"quit", true}}));
  EXPECT_TRUE(app->wait_exit(30s));
  EXPECT_TRUE(processes_naming(dir.path().string() + "/quorvel-nginx-rtmp-").empty())
      << "the RTMP server outlives the application: " << testing::PrintToString(processes_naming(dir.path().string()));
  EXPECT_FALSE(test::port_open(1935)) << "port 1935 still served after quit";
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvel-nginx-rtmp-")) << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace quorvel
