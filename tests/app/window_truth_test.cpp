// What the window says while one link of the media path fails, against the real thing:
// the application's own RTMP server on 1935, Debian's ffmpeg as OBS and as the
// forwarder, nginx-rtmp as the GPU instance's ingest, and the dashboard double. The
// page is read as an operator reads it: the status card's label and colour.
#include <signal.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app_window.h"
#include "dashboard_double.h"
#include "media.h"
#include "private_network.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The status card as the operator sees it: its look (data-state and the colour it
// shows) and its whole text.
constexpr const char* kCard = R"JS(
const card = document.querySelector('.status-card');
if (!card) return null;
return { state: card.dataset.state ?? '', tone: card.dataset.tone ?? '', text: card.innerText };
)JS";

enum class Fault { IngestFrozen, ObsStopped, DashboardRefusing };

struct Row {
  const char* name;
  Fault fault;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class WindowTruth : public test::PrivateNetwork, public test::AppWindow, public ::testing::WithParamInterface<Row> {
 protected:
  WindowTruth() : AppWindow("window-truth") {}

  struct Look {
    std::string state;
    std::string tone;
    std::string text;
  };

  std::optional<Look> card() {
    const Json j = eval(kCard);
    if (!j.is_object()) return std::nullopt;
    return Look{j.value("state", ""), j.value("tone", ""), j.value("text", "")};
  }

  // Reads the card every 250 ms for `span`; each look with its time since `from`.
  std::vector<std::pair<double, Look>> watch(Clock::time_point from, Clock::duration span) {
    std::vector<std::pair<double, Look>> looks;
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      if (auto look = card()) {
        looks.emplace_back(std::chrono::duration<double>(Clock::now() - from).count(), *look);
      }
      std::this_thread::sleep_for(250ms);
    }
    return looks;
  }

  static std::string shown(const std::vector<std::pair<double, Look>>& looks) {
    std::string out;
    std::string last;
    for (const auto& [t, look] : looks) {
      std::string line = look.state + "/" + look.tone + ": " + look.text;
      std::replace(line.begin(), line.end(), '\n', ' ');
      if (line == last) continue;
      last = line;
      out += fmt::format("  {:6.2f} s  {}\n", t, line);
    }
    return out;
  }
};

TEST_P(WindowTruth, TheCardNamesTheFailingLink) {
  ASSERT_EQ(error(), "") << "the application's RTMP server needs port 1935 of its own";
  test::RtmpServer remote(dir.path() / "remote-rtmp", test::free_port());
  ASSERT_EQ(remote.start(), "");
  const std::string ingest = remote.url("ingest");
  const std::string local_url = "rtmp://127.0.0.1:1935/live/event";

  const int dash_port = test::free_port();
  auto dash = std::make_unique<test::DashboardDouble>(test::DoubleOptions{.tls = std::nullopt, .port = dash_port});
  const std::string ready = dump_compact(Json{{"state", "ready"}, {"rtmp_url", ingest}});
  dash->script("/api/instance-info", test::Answer{.body = ready});

  const fs::path cfg_dir = config_dir();
  fs::create_directories(cfg_dir);
  test::write_text(cfg_dir / "config.json",
                   dump_compact(Json{{"local_rtmp", local_url}, {"dashboard_url", dash->base_url()}}));
  start();

  ASSERT_TRUE(test::eventually([] { return test::port_open(1935); }, 20s)) << "the application serves no RTMP";
  auto obs = std::make_unique<test::SyntheticPublisher>(local_url);
  ASSERT_TRUE(test::probe_until(dir.path(), local_url, 30s)) << "the publisher reaches no server on 1935";

  ASSERT_EQ(eval("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === "
                 "'Bridge verbinden'); b.click(); return true;"),
            true);
  ASSERT_TRUE(eventually("return document.querySelector('.status-card')?.innerText.includes('Stream aktiv')", 45s))
      << page_text();
  ASSERT_TRUE(test::probe_until(dir.path(), ingest, 40s)) << "no audio and video at the ingest";
  screenshot(std::string(GetParam().name) + "-before");

  const auto fault_at = Clock::now();
  switch (GetParam().fault) {
    case Fault::IngestFrozen: {
      ASSERT_EQ(::kill(remote.pid(), SIGSTOP), 0);
      const auto looks = watch(fault_at, 30s);
      ::kill(remote.pid(), SIGCONT);
      // The ingest's kernel goes on acknowledging until its receive buffer is full; the
      // window it advertises shows that nothing reads what arrives. From 6 s on the card
      // names the ingest and never says "Stream aktiv" while the ingest is frozen.
      const auto named = std::ranges::find_if(looks, [](const auto& l) { return l.second.text.find("Ingest") != std::string::npos && l.second.text.find("Stream aktiv") == std::string::npos && l.second.tone != "green"; });
      ASSERT_NE(named, looks.end()) << "the card never named the ingest:\n" << shown(looks);
      for (const auto& [t, look] : looks) {
        if (t < 6.0) continue;
        EXPECT_EQ(look.text.find("Stream aktiv"), std::string::npos) << "at " << t << " s:\n" << shown(looks);
        EXPECT_NE(look.text.find("Ingest"), std::string::npos) << "the ingest not named at " << t << " s:\n" << shown(looks);
        EXPECT_NE(look.tone, "green") << "green at " << t << " s:\n" << shown(looks);
      }
      std::printf("ingest frozen: the card named the ingest %.1f s after the freeze\n", named->first);
      break;
    }
    case Fault::ObsStopped: {
      obs.reset();
      const auto looks = watch(fault_at, 15s);
      const auto named = std::ranges::find_if(looks, [](const auto& l) { return l.second.text.find("OBS sendet nicht") != std::string::npos; });
      ASSERT_NE(named, looks.end()) << "the card never named OBS:\n" << shown(looks);
      EXPECT_LE(named->first, 10.0) << shown(looks);
      for (const auto& [t, look] : looks) {
        EXPECT_EQ(look.text.find("Wartet auf Vast.ai"), std::string::npos)
            << "the instance is ready, yet at " << t << " s:\n" << shown(looks);
      }
      break;
    }
    case Fault::DashboardRefusing: {
      dash.reset();  // its port now refuses connections
      const auto looks = watch(fault_at, 40s);
      EXPECT_TRUE(std::ranges::any_of(looks, [](const auto& l) {
        return l.second.text.find("Dashboard nicht erreichbar") != std::string::npos;
      })) << shown(looks);
      // Green throughout: the ingest takes the stream, the dashboard's silence proves
      // nothing about it.
      for (const auto& [t, look] : looks) {
        EXPECT_EQ(look.state, "streaming") << "at " << t << " s:\n" << shown(looks);
        EXPECT_EQ(look.tone, "green") << "at " << t << " s:\n" << shown(looks);
      }
      EXPECT_FALSE(page_text().find("stoppe ffmpeg") != std::string::npos) << page_text();
      EXPECT_FALSE(test::probe_streams(dir.path(), ingest).empty()) << "the ingest lost the stream";
      break;
    }
  }
  screenshot(std::string(GetParam().name) + "-fault");
  ASSERT_TRUE(app->request({{"quit", true}}));
  EXPECT_TRUE(app->wait_exit(30s));
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowTruth,
                         ::testing::Values(Row{"ingest_frozen", Fault::IngestFrozen},
                                           Row{"obs_stopped", Fault::ObsStopped},
                                           Row{"dashboard_refusing", Fault::DashboardRefusing}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
