// Fault drills for the session report: the pipeline answering 50 MB of JSON, and a
// Desktop that cannot be written (a regular file in its place, a read-only mount).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>

#include "app/commands.h"
#include "mounts.h"
#include "pipeline_double.h"
#include "scoped_env.h"
#include "test_support.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Peak resident memory of this process so far, in MiB.
long peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

class ReportDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::PipelineDouble::start();
    ASSERT_TRUE(started) << started.error();
    pipeline = std::move(*started);
    ASSERT_TRUE(pipeline->load_scenario(nlohmann::ordered_json::parse(test::read_text(QUORVEL_PIPELINE_SESSION))));
    fs::create_directories(desktop());
    fs::create_directories(bin());
    // A stand-in xclip that swallows the text; the real X session is not touched.
    test::write_text(bin() / "xclip", "#!/bin/sh\ncat > /dev/null\n");
    fs::permissions(bin() / "xclip", fs::perms::owner_all);
    t.app.state().config.with([&](Config& c) { c.pipeline_url = pipeline->base_url(); });
  }

  CommandResult run() {
    std::promise<CommandResult> done;
    auto result = done.get_future();
    dispatch(t.app, "export_report", Json::object(), [&done](CommandResult r) { done.set_value(std::move(r)); });
    return result.get();
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path report() const { return desktop() / "quorvel-report-2026-12-15_abend.md"; }

  test::TempDir dir;
  test::TestApp t;
  std::unique_ptr<test::PipelineDouble> pipeline;
  ScopedEnv home_env{"HOME", home().string()};
  ScopedEnv wayland_env{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display_env{"DISPLAY", ":97"};
  ScopedEnv path_env{"PATH", bin().string() + ":/usr/bin:/bin"};
};

// A long session: 50 MB of transcripts. The reader's bound is 256 MiB, so this is read
// and reported in full; the figures printed say what it cost.
TEST_F(ReportDrill, FiftyMegabytesOfTranscriptsAreReportedWhole) {
  constexpr size_t kTarget = size_t{50} << 20;
  const std::string text = "Wir setzen die Beratung zu Punkt 3 fort, Haushalt und Verkehr.";
  std::string body = "{";
  size_t turn = 0;
  for (const char* lang : {"de", "en", "fr"}) {
    body += std::string(body.size() > 1 ? "," : "") + "\"" + lang + "\":[";
    for (size_t i = 0; body.size() < kTarget * (std::string_view(lang) == "fr" ? 3 : std::string_view(lang) == "en" ? 2 : 1) / 3; ++i) {
      body += (i ? "," : "") + std::string("{\"turn\":") + std::to_string(++turn) + ",\"text\":\"" + text + "\"}";
    }
    body += "]";
  }
  body += "}";
  ASSERT_GE(body.size(), kTarget);
  pipeline->set("/transcripts", {200, std::move(body)});

  const long rss_before = peak_rss_mib();
  const auto start = std::chrono::steady_clock::now();
  const CommandResult result = run();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const long rss_after = peak_rss_mib();

  ASSERT_TRUE(result.has_value()) << result.error();
  const auto size = fs::file_size(report());
  std::cout << "[ figures  ] 50 MB of transcripts: report " << (size >> 20) << " MiB, turns " << turn << ", export "
            << took.count() << " ms, peak resident " << rss_before << " -> " << rss_after << " MiB\n";
  RecordProperty("export_ms", static_cast<int>(took.count()));
  RecordProperty("peak_rss_mib", static_cast<int>(rss_after));
  // The body, its parsed form and the report text, a few times over: bounded by the
  // body, not growing without end (the double's copies of the body count here too).
  EXPECT_LT(rss_after - rss_before, 768) << "peak resident grew by " << (rss_after - rss_before) << " MiB";
  EXPECT_EQ(names_in(desktop()), std::vector<std::string>{report().filename().string()}) << "no temporary left";
  const std::string written = test::read_text(report());
  EXPECT_NE(written.find("[" + std::to_string(turn) + "] " + text), std::string::npos) << "the last turn is in it";
  EXPECT_EQ(t.shell.log_messages("ok").size(), 1u);
}

struct DesktopCase {
  const char* name;
  const char* error;
};
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class UnwritableDesktop : public ReportDrill, public ::testing::WithParamInterface<DesktopCase> {};

// Root ignores permission bits, so the Desktop is made unwritable the ways that hold
// for root too.
TEST_P(UnwritableDesktop, FailsWithTheReasonAndLeavesWhatWasThere) {
  const DesktopCase& c = GetParam();
  std::optional<test::ScopedMount> mount;
  std::string before;
  if (std::string_view(c.name) == "regular_file") {
    fs::remove(desktop());
    test::write_text(desktop(), "kein Ordner\n");
    before = "kein Ordner\n";
  } else {
    ASSERT_TRUE(run()) << "an earlier report of the session";
    before = test::read_text(report());
    pipeline->set_json("/status", {{"session_id", "2026-12-15/abend"}, {"current_turn", 99}});
    mount.emplace(test::ScopedMount::read_only(desktop()));
    if (!mount->ok()) GTEST_SKIP() << "cannot mount read-only here (" << mount->error() << ")";
    t.shell.clear();
  }

  const CommandResult result = run();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.error);
  EXPECT_TRUE(t.shell.events().empty()) << "the error goes back to the page only";
  if (fs::is_directory(desktop())) {
    EXPECT_EQ(test::read_text(report()), before) << "the earlier report is whole";
    EXPECT_EQ(names_in(desktop()), std::vector<std::string>{report().filename().string()}) << "no partial file";
  } else {
    EXPECT_EQ(test::read_text(desktop()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnwritableDesktop,
                         ::testing::Values(DesktopCase{"regular_file", "Schreiben fehlgeschlagen: Not a directory"},
                                           DesktopCase{"read_only_mount",
                                                       "Schreiben fehlgeschlagen: Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
