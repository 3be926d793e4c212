// soak-bridge: the supervisor under load, and how fast a stop takes effect.
//
//   soak-bridge [cycles]     (default 2000)
//
// Part 1 measures the time from stop_bridge to the Stopped status with the
// application's one-second tick: during the wait, during a poll that hangs, during a
// progress fetch that hangs (goal: under 100 ms each).
// Part 2 runs many one-millisecond-tick cycles against random dashboard answers while
// another thread kills or ends the forwarder at random, restarting the bridge now and
// then. It checks that no two forwarders ever live at once, that nothing is left
// unreaped, that no descriptor leaks, and that the events follow the supervisor's rules.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "bridge/supervisor.h"
#include "app/lifecycle.h"
#include "dashboard_double.h"
#include "stand_in.h"
#include "test_support.h"

namespace {
using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compares the whole described text, so a line that only starts the same way is not counted. The
// waits below ask for a count of exactly one.
size_t count(const std::vector<test::RecordedEvent>& events, std::string_view text) {
  size_t n = 0;
  for (const auto& e : events) n += test::describe(e) == text ? 1 : 0;
  return n;
}

Config base_config(const test::DashboardDouble& dash, const test::StandIn& ffmpeg) {
  Config cfg = Config::defaults();
  cfg.local_rtmp = "rtmp://127.0.0.1:1935/live/obs";
  cfg.dashboard_url = dash.base_url();
  cfg.bridge_token = "soak-token";
  cfg.admin_pin = "soak-pin";
  cfg.ffmpeg_path = ffmpeg.program().string();
  return cfg;
}

// Needs at least one sample. Quantiles take the sorted sample at the truncated index: with 20
// samples the median is index 9 (0.5 × 19 = 9.5) and p95 is index 18 (0.95 × 19 = 18.05).
void print_latency(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  std::printf("  %-26s n=%3zu  min %6.2f  median %6.2f  p95 %6.2f  max %6.2f ms%s\n", name,
              ms.size(), ms.front(), at(0.5), at(0.95), ms.back(),
              ms.back() < 100.0 ? "" : "   ** over 100 ms **");
}

// Takes 20 samples for each of the three situations, each with a new application and a new
// dashboard double. A bridge that does not start, or a stop that does not show within its bound,
// ends the whole part at once as failed.
bool stop_latency() {
  std::printf("Stop latency (tick 1 s, stop_bridge → status \"Beendet\"):\n");
  test::TempDir bin;
  test::StandIn ffmpeg(bin.path());
  const std::string url = "rtmp://127.0.0.1:19350/live/x";
  struct Situation {
    const char* name;
    std::string slow_path;  // empty: stop during the wait
  };
  const Situation situations[] = {{"during the wait", ""},
                                  {"during a hanging poll", "/api/instance-info"},
                                  {"during a hanging progress", "/api/status"}};
  bool ok = true;
  for (const auto& s : situations) {
    std::vector<double> samples;
    for (int i = 0; i < 20; ++i) {
      // A fresh double each time: its destructor ends the hanging answers.
      test::DashboardDouble dash;
      // A ready answer with an ingest URL is what brings the supervisor to the forwarder and to
      // its progress fetch. Without it the situations after the first poll would not be reached.
      dash.script("/api/instance-info",
                  test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + url + "\"}"});
      dash.script("/api/status", test::Answer{.status = 200, .body = R"({"state":"ready"})"});
      if (!s.slow_path.empty()) {
        auto hang = s.slow_path == "/api/status" ? test::Answer{.status = 200, .body = "{}"}
                                                 : test::Answer{.status = 404};
        // Far longer than the 20 s allowed for the stopped status below, so a stop that sat out
        // the whole delay would fail the sample instead of merely slowing it.
        hang.delay = 60s;
        dash.script(s.slow_path, hang);
      }
      // The tick is left at the application's default because the test depends on it: a stop
      // noticed only at the next tick would show up as samples of hundreds of milliseconds.
      test::TestApp t(App::kDefaultTick, base_config(dash, ffmpeg));
      if (!start_bridge(t.app)) return false;
      // Into the situation: the wait begins after the first progress fetch.
      dash.wait_for_requests(s.slow_path.empty() ? "/api/status" : s.slow_path, 1);
      // A request seen by the double says only that it was sent. The 300 ms let its answer arrive
      // and the supervisor settle in the wait, still well before the next tick; the 50 ms are
      // enough for a request that is going to hang anyway.
      std::this_thread::sleep_for(s.slow_path.empty() ? 300ms : 50ms);
      // The clock starts before the call, so the time stop_bridge itself takes is part of the
      // sample.
      const auto t0 = Clock::now();
      if (!stop_bridge(t.app)) return false;
      const bool ended = t.shell.wait_for(
          [](const auto& ev) { return count(ev, "status stopped Beendet") == 1; }, 20s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!ended) return false;
      samples.push_back(ms);
      // "Stop angefordert" comes before "Beende Bridge...".
      std::vector<std::string> order;
      // Only the two stop lines are kept and compared as a whole, so a missing, swapped or
      // repeated line fails. The remaining samples are still taken.
      for (const auto& e : t.shell.events()) {
        const auto r = test::describe(e);
        if (r == "info Stop angefordert" || r == "info Beende Bridge...") order.push_back(r);
      }
      if (order != std::vector<std::string>{"info Stop angefordert", "info Beende Bridge..."}) {
        std::printf("  wrong order of stop lines\n");
        ok = false;
      }
      // Lets the run emit its last line before the application and the double are destroyed at the
      // end of the iteration.
      t.shell.wait_for([](const auto& ev) { return count(ev, "info Bridge beendet") == 1; }, 5s);
    }
    print_latency(s.name, samples);
    ok = ok && samples.back() < 100.0;
  }
  for (pid_t pid : ffmpeg.starts()) ok = ok && test::gone(pid);
  return ok;
}

// The rules every run's events must follow, checked over the whole stream.
struct RuleCheck {
  // The counters add up over all calls of check, one call per bridge run, and so does the limit of
  // five printed violations.
  size_t starts = 0, restarts = 0, not_ready = 0, ended = 0, runs = 0, violations = 0;

  void check(const std::vector<test::RecordedEvent>& events) {
    std::vector<std::string> r;
    for (const auto& e : events) {
      // Progress and relay-cause events are dropped first because the rules below are about direct
      // neighbours; one of these in between would look like a broken rule.
      if (e.name != "vastai-progress" && e.name != "relay-cause") r.push_back(test::describe(e));
    }
    // The end of the stream counts as a violation too, so check needs the events of a finished
    // run. The increment sits inside the condition: each violation is counted, but only the first
    // five are printed.
    auto expect_next = [&](size_t i, const std::string& want) {
      if (i + 1 >= r.size() || r[i + 1] != want) {
        if (violations++ < 5) {
          std::printf("  rule: after \"%s\" expected \"%s\", got \"%s\"\n", r[i].c_str(),
                      want.c_str(), i + 1 < r.size() ? r[i + 1].c_str() : "(end)");
        }
      }
    };
    std::string last_status;
    for (size_t i = 0; i < r.size(); ++i) {
      const std::string& e = r[i];
      // Its destructor runs at the end of each iteration, so while the body handles a status,
      // last_status still holds the one before it.
      struct Remember {
        std::string& last;
        const std::string& e;
        ~Remember() {
          if (e.starts_with("status ")) last = e;
        }
      } remember{last_status, e};
      if (e.starts_with("ok ffmpeg → ")) {
        ++starts;
        expect_next(i, "status streaming Stream aktiv → " + e.substr(std::string("ok ffmpeg → ").size()));
      } else if (e == "warn Vast.ai nicht ready — stoppe ffmpeg") {
        ++not_ready;
        expect_next(i, "status polling Warte auf Vast.ai...");
      } else if (e == "warn Dashboard nicht erreichbar — stoppe ffmpeg") {
        ++not_ready;
        expect_next(i, "status polling Warte auf Dashboard...");
      } else if (e.starts_with("warn ffmpeg beendet (rc=")) {
        ++ended;
        expect_next(i, "status polling Wiederverbinden...");
      } else if (e == "info Vast.ai-URL gewechselt — restart ffmpeg") {
        ++restarts;
        // Two outcomes are allowed here, a new forwarder or a failed start, so this cannot go
        // through expect_next, which knows one exact text.
        if (i + 1 >= r.size() || !(r[i + 1].starts_with("ok ffmpeg → ") ||
                                   r[i + 1].starts_with("error ffmpeg-Start: "))) {
          ++violations;
        }
      } else if (e == "info Bridge gestartet") {
        ++runs;
        expect_next(i, "status polling Warte auf Vast.ai...");
      } else if (e == "info Beende Bridge...") {
        expect_next(i, "status stopped Beendet");
      } else if (e == "status stopped Beendet") {
        expect_next(i, "info Bridge beendet");
      } else if (e.starts_with("status ") && i > 0) {
        // Every status has its preceding line from the table; a "Wiederverbinden..."
        // that no new forwarder follows (the dashboard no longer says ready) is taken
        // back by the waiting status after whatever the poll logged.
        const std::string& before = r[i - 1];
        // Example: after "status polling Wiederverbinden..." the poll logs a line of its own and
        // then "status polling Warte auf Vast.ai..." follows. The line before that status is in no
        // table, but last_status still says "Wiederverbinden...", so it is accepted.
        const bool taken_back = last_status == "status polling Wiederverbinden..." &&
                                (e == "status polling Warte auf Vast.ai..." ||
                                 e == "status polling Warte auf Dashboard...");
        const bool known = taken_back || before.starts_with("ok ffmpeg → ") ||
                           before == "warn Vast.ai nicht ready — stoppe ffmpeg" ||
                           before == "warn Dashboard nicht erreichbar — stoppe ffmpeg" ||
                           before.starts_with("warn ffmpeg beendet (rc=") ||
                           before.starts_with("error ffmpeg-Start: ") ||
                           before == "info Bridge gestartet" || before == "info Beende Bridge...";
        if (!known && violations++ < 5) {
          std::printf("  rule: status \"%s\" after \"%s\"\n", e.c_str(), before.c_str());
        }
      }
    }
  }
};

bool soak(int cycles) {
  std::printf("Soak (%d cycles of 30 ticks of 1 ms):\n", cycles);
  test::TempDir bin;
  test::StandIn ffmpeg(bin.path());
  test::DashboardDouble dash;
  // The fixed seed makes the sequence of answers the same in every run with the same cycle count.
  // When the forwarder dies relative to them still depends on timing.
  std::mt19937 rng(4711);
  const std::string u1 = "rtmp://127.0.0.1:19350/live/a", u2 = "rtmps://127.0.0.1:19351/live/b";
  auto ready = [](const std::string& u) {
    return test::Answer{.status = 200, .body = R"({"state":"ready","rtmp_url":")" + u + "\"}"};
  };
  std::vector<test::Answer> answers;
  // The 100 spare answers cover the polls that go on after the target is reached: the loop below
  // looks only every 20 ms while the supervisor ticks every millisecond. Half of the answers are
  // ready with one of two URLs, so both steady streaming and URL changes occur; the rest are error
  // statuses, broken JSON, a null URL and a URL that looks like a command-line option.
  for (int i = 0; i < cycles + 100; ++i) {
    switch (rng() % 12) {
      case 0: case 1: case 2: case 3: answers.push_back(ready(u1)); break;
      case 4: case 5: answers.push_back(ready(u2)); break;
      case 6: answers.push_back({.status = 404}); break;
      case 7: answers.push_back({.status = 503}); break;
      case 8: answers.push_back({.status = 401}); break;
      case 9: answers.push_back({.status = 200, .body = "{\"state\""}); break;
      case 10: answers.push_back({.status = 200, .body = R"({"state":"ready","rtmp_url":null})"}); break;
      default: answers.push_back(ready("-f")); break;
    }
  }
  dash.script("/api/instance-info", answers);
  dash.script("/api/status", test::Answer{.status = 200, .body = R"({"state":"ready"})"});

  std::atomic<bool> done = false;
  std::atomic<size_t> deaths = 0;
  // Random forwarder deaths: an exit with code 1 or a SIGKILL from outside.
  std::thread killer([&] {
    std::mt19937 r(99);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + r() % 60));
      const auto pids = ffmpeg.starts();
      if (pids.empty()) continue;
      if (r() % 2 == 0) {
        if (ffmpeg.exit_with(1)) ++deaths;
      } else if (::kill(pids.back(), SIGKILL) == 0) {
        ++deaths;
      }
    }
  });

  // Taken after the doubles and the killer thread exist, so their standing descriptors are in both
  // the before and the after figure.
  const size_t fds_before = test::open_descriptors();
  size_t fds_max = fds_before;
  int zombies_max = 0;
  RuleCheck rules;
  const auto t0 = Clock::now();
  size_t polls_done = 0;
  bool ok = true;
  // Restart the bridge every 200 cycles, so the end sequence runs under load too.
  while (polls_done < static_cast<size_t>(cycles)) {
    test::TestApp t(1ms, base_config(dash, ffmpeg));
    if (!start_bridge(t.app)) return false;
    // The double outlives the applications, so its request count runs on across restarts. If 204
    // polls were made by the time a run has stopped, the next target is 404, and the last one is
    // capped at cycles.
    const size_t target = std::min<size_t>(polls_done + 200, cycles);
    while (dash.requests("/api/instance-info").size() < target) {
      std::this_thread::sleep_for(20ms);
      fds_max = std::max(fds_max, test::open_descriptors());
      // A forwarder that died on its own is a zombie only until the supervisor, woken
      // by its end, has reaped it.
      zombies_max = std::max(zombies_max, test::zombie_children());
    }
    if (!stop_bridge(t.app)) return false;
    // The rules expect the closing line after the stopped status; reading the events earlier would
    // report a violation for a run that was merely still ending.
    t.shell.wait_for([](const auto& ev) { return count(ev, "info Bridge beendet") == 1; }, 20s);
    rules.check(t.shell.events());
    polls_done = dash.requests("/api/instance-info").size();
  }
  // The killer has to be finished before starts() is read for the final count, and it leaves its
  // loop only once this flag is set.
  done = true;
  killer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto starts = ffmpeg.starts();
  size_t left = 0;
  for (pid_t pid : starts) left += test::gone(pid) ? 0 : 1;
  const size_t fds_after = test::open_descriptors();
  const int zombies_after = test::zombie_children();

  std::printf("  polls %zu in %.1f s (%.1f cycles/s), bridge runs %zu\n", polls_done, seconds,
              polls_done / seconds, rules.runs);
  std::printf("  forwarder starts %zu (processes %zu), URL restarts %zu, stopped as not ready %zu,\n"
              "  found ended %zu, deaths caused %zu\n",
              rules.starts, starts.size(), rules.restarts, rules.not_ready, rules.ended,
              deaths.load());
  std::printf("  two forwarders alive at once: %s\n", ffmpeg.overlapped() ? "YES" : "never");
  if (ffmpeg.overlapped()) std::printf("%s", ffmpeg.overlap_report().c_str());
  std::printf("  forwarders left running or unreaped: %zu; zombies at end %d (max %d while running)\n",
              left, zombies_after, zombies_max);
  std::printf("  descriptors before %zu, after %zu, max while running %zu\n", fds_before, fds_after,
              fds_max);
  std::printf("  event rule violations: %zu\n", rules.violations);
  // One zombie at a time is tolerated while running, since a forwarder that has just died waits to
  // be reaped. Requiring starts and found ends above zero keeps a soak that exercised nothing from
  // passing.
  ok = !ffmpeg.overlapped() && left == 0 && zombies_after == 0 && zombies_max <= 1 &&
       fds_after == fds_before && rules.violations == 0 && rules.starts > 0 && rules.ended > 0;
  return ok;
}

}  // namespace

// An argument that is no number reads as 0 and falls back to 2000 cycles, as a negative one does.
// The soak runs even when the latency part failed, so one call reports on both.
int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  const bool latency_ok = stop_latency();
  const bool soak_ok = soak(cycles > 0 ? cycles : 2000);
  std::printf("%s\n", latency_ok && soak_ok ? "OK" : "FAILED");
  return latency_ok && soak_ok ? 0 : 1;
}
