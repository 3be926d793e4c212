// How much the report itself costs: a large session (10 languages × 5,000 turns, a
// long log tail) exported from the loopback pipeline double through the command
// table, against the bare floor of fetching the same four bodies with the same client
// settings and writing as many bytes without building a report.
//
// Both sides run under the same conditions: the export on the fresh task thread the
// command table starts for it, the floor on a fresh thread of its own (run on the
// bench's main thread, whose heap keeps the pages of the round before, it faulted in
// almost no memory while the export faulted in all of its own). The floor's bytes are
// made before its clock starts: writing them is its work, making them is not.
//
//   report-bench [rounds]     (default 5; prints medians and their ratio)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "app/commands.h"
#include "report/report_export.h"
#include "pipeline_double.h"
#include "platform/files.h"
#include "platform/http.h"
#include "report/pipeline_reader.h"
#include "report/report_text.h"
#include "test_support.h"
#include "platform/stop.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kLanguages = 10;
constexpr int kTurns = 5000;
constexpr int kLogLines = 20000;

void load_large_session(test::PipelineDouble& pipeline) {
  const char* codes[kLanguages] = {"de", "en", "fr", "it", "es", "pl", "uk", "tr", "ar", "zh"};
  nlohmann::ordered_json status = {{"session_id", "bench/large"},
                                   {"session_start_ts", 1765843200.5},
                                   {"current_turn", kTurns}};
  nlohmann::ordered_json languages = nlohmann::ordered_json::array();
  nlohmann::ordered_json transcripts = nlohmann::ordered_json::object();
  for (const char* code : codes) {
    status["translations_per_lang"][code] = kTurns;
    status["listener_max"][code] = 40;
    languages.push_back({{"code", code}, {"name", fmt::format("Sprache {}", code)}});
    auto& entries = transcripts[code] = nlohmann::ordered_json::array();
    for (int turn = 1; turn <= kTurns; ++turn) {
      entries.push_back({{"turn", turn},
                         {"text", fmt::format("Turn {} in {}: Der Haushaltsausschuss vertagt die "
                                              "Beratung über Punkt {} auf nächste Woche.",
                                              turn, code, turn % 17)}});
    }
  }
  std::string log;
  for (int i = 0; i < kLogLines; ++i) {
    log += fmt::format("2026-12-15 20:{:02}:{:02} INFO turn {} übersetzt in 10 Sprachen\n",
                       (i / 60) % 60, i % 60, i);
  }
  pipeline.set_json("/status", status);
  pipeline.set_json("/languages", {{"languages", languages}});
  pipeline.set_json("/transcripts", transcripts);
  pipeline.set_json("/diag", {{"gpu", " NVIDIA RTX 4090 "},
                              {"listeners_live", {{"en", 12}, {"de", 3}}},
                              {"sticky_langs", {"en", "fr"}},
                              {"log_tail", log}});
}

// Minor page faults of the whole process (the double's serving threads included,
// which do the same work for both sides).
long page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The floor: the same four exchanges with the export's client settings, then an
// atomic write of `bytes` as the export writes its report.
bool fetch_and_write(const std::string& base_url, const fs::path& file, const std::string& bytes,
                     size_t& body_bytes) {
  auto client = HttpClient::create(kPipelineTimeout, size_t{256} << 20);
  if (!client) return false;
  body_bytes = 0;
  std::vector<std::string> bodies;
  for (const char* path : {"/status", "/languages", "/transcripts", "/diag"}) {
    auto response = (*client)->send({"GET", join_url(base_url, path), {}, {}});
    if (!response || !response->body) return false;
    body_bytes += response->body->size();
    bodies.push_back(std::move(*response->body));
  }
  return write_file_atomic(file, bytes).has_value();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto started = test::PipelineDouble::start();
  if (!started) {
    std::fprintf(stderr, "report-bench: %s\n", started.error().c_str());
    return 1;
  }
  auto& pipeline = **started;
  load_large_session(pipeline);

  test::TestApp t;
  const fs::path desktop = t.dir.path() / "home" / "Desktop";
  fs::create_directories(desktop);
  ::setenv("HOME", (t.dir.path() / "home").c_str(), 1);
  // No clipboard tool: the figures are about reading, building and writing.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  t.app.state().config.with([&](Config& c) { c.pipeline_url = pipeline.base_url(); });

  std::vector<double> export_ms, direct_ms, floor_ms, floor_main_ms, parse_ms, build_ms;
  std::vector<double> export_faults, floor_faults;
  size_t body_bytes = 0, report_bytes = 0;
  std::string floor_bytes;
  for (int round = 0; round < rounds; ++round) {
    // The export, as the page runs it.
    long faults = page_faults();
    auto begin = Clock::now();
    std::promise<CommandResult> done;
    dispatch(t.app, "export_report", Json::object(),
             [&done](CommandResult r) { done.set_value(std::move(r)); });
    CommandResult result = done.get_future().get();
    export_ms.push_back(ms_since(begin));
    export_faults.push_back(static_cast<double>(page_faults() - faults));
    if (!result) {
      std::fprintf(stderr, "report-bench: export failed: %s\n", result.error().c_str());
      return 1;
    }
    report_bytes = fs::file_size(result->get<std::string>());
    if (floor_bytes.size() != report_bytes) floor_bytes.assign(report_bytes, 'x');

    // The floor, on a fresh thread as the export runs.
    bool floor_ok = false;
    faults = page_faults();
    begin = Clock::now();
    quorvel::JoiningThread([&] {
      floor_ok = fetch_and_write(pipeline.base_url(), desktop / "floor.md", floor_bytes, body_bytes);
    }).join();
    floor_ms.push_back(ms_since(begin));
    floor_faults.push_back(static_cast<double>(page_faults() - faults));
    if (!floor_ok) return 1;

    // The same handler and the same floor on this thread, whose heap keeps its pages.
    begin = Clock::now();
    if (!export_report(t.app, {})) return 1;
    direct_ms.push_back(ms_since(begin));
    begin = Clock::now();
    if (!fetch_and_write(pipeline.base_url(), desktop / "floor.md", floor_bytes, body_bytes)) return 1;
    floor_main_ms.push_back(ms_since(begin));

    // Where the difference goes: parsing the bodies, and building the text.
    std::vector<std::string> bodies;
    auto client = HttpClient::create(kPipelineTimeout, size_t{256} << 20);
    if (!client) return 1;
    for (const char* path : {"/status", "/languages", "/transcripts", "/diag"}) {
      auto response = (*client)->send({"GET", join_url(pipeline.base_url(), path), {}, {}});
      if (!response || !response->body) return 1;
      bodies.push_back(std::move(*response->body));
    }
    begin = Clock::now();
    PipelineDocuments docs;
    docs.status = *parse_pipeline_json(bodies[0]);
    docs.languages = *parse_pipeline_json(bodies[1]);
    docs.transcripts = *parse_pipeline_json(bodies[2]);
    docs.diag = *parse_pipeline_json(bodies[3]);
    parse_ms.push_back(ms_since(begin));
    begin = Clock::now();
    const std::string text = report_text(docs, 1765846924.5);
    build_ms.push_back(ms_since(begin));
  }

  const double e = median(export_ms), f = median(floor_ms);
  std::printf("session: %d languages x %d turns, %d log lines; bodies %.1f MB, report %.1f MB\n",
              kLanguages, kTurns, kLogLines, body_bytes / 1e6, report_bytes / 1e6);
  std::printf("export_report (median of %d): %8.1f ms\n", rounds, e);
  std::printf("fetch + write floor (median): %8.1f ms\n", f);
  std::printf("ratio export / floor:         %8.2f\n", e / f);
  std::printf("page faults per run (median):  export %.0f, floor %.0f\n", median(export_faults),
              median(floor_faults));
  std::printf("on the bench's main thread:    handler %.1f ms, floor %.1f ms\n", median(direct_ms),
              median(floor_main_ms));
  std::printf("  of which parsing the bodies: %7.1f ms, building the text: %.1f ms\n",
              median(parse_ms), median(build_ms));
  return 0;
}
