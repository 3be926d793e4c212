// fake-dashboard: the dashboard double as a program for shell scripts, the page
// tests and the whole-application test.
//
//   fake-dashboard [--port N] [--tls CERT KEY] [--demo INGEST_URL [--boot-seconds N]]
//
// Listens on 127.0.0.1 (port 0 picks a free one), prints the port as the first line
// on stdout, and serves until SIGINT or SIGTERM. Scripted through its control API
// (see DoubleOptions::control_api in dashboard_double.h). With --demo it plays the
// dashboard of one GPU instance (demo_instance.h) that ingests at INGEST_URL.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "dashboard_double.h"
#include "demo_instance.h"

int main(int argc, char** argv) {
  quorvel::test::DoubleOptions options;
  options.control_api = true;
  std::optional<std::string> demo_ingest;
  int boot_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::stoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      options.tls = quorvel::test::TlsFiles{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
      demo_ingest = argv[++i];
    } else if (std::strcmp(argv[i], "--boot-seconds") == 0 && i + 1 < argc) {
      boot_seconds = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--tls CERT KEY] [--demo INGEST_URL [--boot-seconds N]]\n",
                   argv[0]);
      return 2;
    }
  }
  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::shared_ptr<quorvel::test::DemoInstance> demo;
    if (demo_ingest) {
      demo = std::make_shared<quorvel::test::DemoInstance>(*demo_ingest, std::chrono::seconds(boot_seconds));
      options.responder = [demo](const quorvel::test::RecordedRequest& request) {
        return demo->answer(request.method, request.path, quorvel::test::DemoInstance::Clock::now());
      };
    }
    quorvel::test::DashboardDouble dashboard(options);
    std::printf("%d\n", dashboard.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-dashboard: %s\n", e.what());
    return 1;
  }
  return 0;
}
