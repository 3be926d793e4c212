// fake-pipeline: the pipeline double as a process, for the page's browser tests, the
// demo and whole-application runs.
//
//   fake-pipeline [--port N] [--scenario FILE | --demo]
//
// Listens on 127.0.0.1 only. The port (a free one for 0, the default) is the first
// line on stdout; the script is changed through the /__control API. Runs until
// SIGTERM or SIGINT. With --demo it reports a live session that begins as it starts
// and moves on every second (demo_session.h).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "demo_session.h"
#include "pipeline_double.h"
#include "platform/stop.h"

namespace {

int usage(const char* why) {
  std::cerr << "fake-pipeline: " << why << "\nusage: fake-pipeline [--port N] [--scenario FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario_file;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--demo") {
      demo = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value");
    if (arg == "--port") {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage("bad port");
      port = static_cast<int>(value);
    } else if (arg == "--scenario") {
      scenario_file = argv[++i];
    } else {
      return usage("unknown option");
    }
  }
  if (demo && !scenario_file.empty()) return usage("--demo and --scenario exclude each other");

  // Signals are taken synchronously below; the server threads inherit the mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto pipeline = quorvel::test::PipelineDouble::start(port);
  if (!pipeline) {
    std::cerr << "fake-pipeline: " << pipeline.error() << "\n";
    return 1;
  }
  if (!scenario_file.empty()) {
    std::ifstream in(scenario_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!in || doc.is_discarded()) {
      std::cerr << "fake-pipeline: cannot read scenario " << scenario_file << "\n";
      return 1;
    }
    if (auto loaded = (*pipeline)->load_scenario(doc); !loaded) {
      std::cerr << "fake-pipeline: " << loaded.error() << "\n";
      return 1;
    }
  }
  quorvel::JoiningThread session;
  if (demo) {
    const auto start = std::chrono::system_clock::now();
    auto& double_ = **pipeline;
    auto refresh = [&double_, start] { (void)double_.load_scenario(quorvel::test::demo_session(start, std::chrono::system_clock::now())); };
    refresh();
    session = quorvel::JoiningThread([refresh](quorvel::StopToken stop) {
      while (stop.sleep_for(std::chrono::seconds(1))) refresh();
    });
  }
  std::cout << (*pipeline)->port() << std::endl;

  int received = 0;
  sigwait(&quit, &received);
  session = quorvel::JoiningThread();
  (*pipeline)->stop();
  return 0;
}
