// Fault drills against a dashboard that misbehaves: a dripping head or body, a body
// that breaks off, a body of 1 GiB, and TLS with a certificate for another name. The
// readiness poll must keep the bridge running with the right log line (or none), and
// start_vastai must end with the right German error, neither reading 1 GiB.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "bridge/supervisor.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "dashboard/instance_control.h"
#include "dashboard_double.h"
#include "hostile_server.h"
#include "platform/http.h"
#include "platform/os_error.h"
#include "test_support.h"
#include "platform/stop.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostileServer;
using test::Misbehaviour;

constexpr auto kTick = 20ms;
// Short enough for a drill of a few seconds, long enough for loopback.
constexpr auto kClientTimeout = 1500ms;
// The client keeps 8 MiB; what the kernel buffers on both ends comes on top. Far
// below 1 GiB either way: the body was refused, not read.
constexpr size_t kMostBytesRead = size_t{64} << 20;

std::string line(const test::RecordedEvent& e) {
  if (e.name == "status-changed") {
    return "status " + e.payload["state"].get<std::string>() + " " + e.payload["message"].get<std::string>();
  }
  if (e.name == "log-line") return e.payload["level"].get<std::string>() + " " + e.payload["msg"].get<std::string>();
  return e.name;
}

std::string joined(const std::vector<test::RecordedEvent>& events) {
  std::string s;
  for (const auto& e : events) s += "  " + line(e) + "\n";
  return s;
}

Config config_for(const std::string& base, std::string pin) {
  Config cfg = Config::defaults();
  cfg.local_rtmp = "rtmp://127.0.0.1:1935/live/obs";
  cfg.dashboard_url = base + "/";
  cfg.bridge_token = "tok";
  cfg.admin_pin = std::move(pin);
  cfg.ffmpeg_path = "/nonexistent/ffmpeg";  // never reached: no poll turns ready
  return cfg;
}

// Runs the supervisor with a short client time-out until the dashboard has been
// polled `polls` times, then stops it through the command; returns its events.
std::vector<test::RecordedEvent> run_bridge_until_polled(
    const Config& cfg, const std::function<int(const test::TestApp&)>& polls_seen,
    const HttpClientFactory& make_client) {
  test::TestApp t(kTick, cfg);
  StopSource own;
  t.app.state().bridge_stop.with([&](auto& slot) { slot.emplace(own); });
  JoiningThread task([&] { run_bridge_loop(t.app, cfg, own, StopToken{}, make_client); });
  const bool polled_again = test::eventually(
      [&] {
        // The second poll proves the first one's fault did not end the run.
        return polls_seen(t) >= 2;
      },
      20s);
  EXPECT_TRUE(polled_again) << joined(t.shell.events());
  CommandResult stopped = std::unexpected(std::string("keine Antwort"));
  dispatch(t.app, "stop_bridge", Json::object(), [&](CommandResult r) { stopped = std::move(r); });
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  task.join();
  return t.shell.events();
}

HttpClientFactory short_client(std::optional<std::string> ca_file = std::nullopt) {
  return [ca_file](std::chrono::milliseconds) {
    return HttpClient::create(HttpClientOptions{kClientTimeout, HttpClient::kDefaultMaxBody, ca_file});
  };
}

// What a run logged beyond its fixed frame, and that the frame held: started,
// polling, never an error state, stopped on request.
std::vector<std::string> fault_lines(const std::vector<test::RecordedEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (e.name == "relay-cause") continue;  // the diagnosis, tested with the supervisor
    const std::string l = line(e);
    EXPECT_FALSE(l.starts_with("status error")) << joined(events);
    EXPECT_FALSE(l.starts_with("status streaming")) << joined(events);
    if (l == "info Bridge gestartet" || l == "status polling Warte auf Vast.ai..." ||
        l == "info Stop angefordert" || l == "info Beende Bridge..." || l == "status stopped Beendet" ||
        l == "info Bridge beendet") {
      continue;
    }
    lines.push_back(l);
  }
  EXPECT_FALSE(events.empty());
  if (!events.empty()) {
    EXPECT_EQ(line(events.back()), "info Bridge beendet") << joined(events);
  }
  return lines;
}

struct DashboardFault {
  const char* name;
  Misbehaviour mode;
  // The poll's log line (every poll logs it), or empty: a 2xx with an unreadable body
  // is silent.
  std::string poll_line_prefix;
  // start_vastai's outcome: an error beginning with this, or (when empty) success
  // with the body text "" because the body could not be read.
  std::string start_status;
  std::string start_error_prefix;
  std::string start_log;
};
void PrintTo(const DashboardFault& c, std::ostream* os) { *os << c.name; }

class DashboardFaults : public ::testing::TestWithParam<DashboardFault> {};

TEST_P(DashboardFaults, PollKeepsTheBridgeRunningWithTheRightLine) {
  const DashboardFault& c = GetParam();
  HostileServer dash(c.mode, std::string(kInstanceInfoPath));
  const auto events = run_bridge_until_polled(config_for(dash.base_url(), ""),
                                              [&](const test::TestApp&) { return dash.requests(); },
                                              short_client());

  const auto lines = fault_lines(events);
  if (c.poll_line_prefix.empty()) {
    EXPECT_TRUE(lines.empty()) << joined(events);
  } else {
    ASSERT_GE(lines.size(), 1u) << joined(events);
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with(c.poll_line_prefix)) << joined(events);
  }
  EXPECT_LT(dash.body_bytes_sent(), kMostBytesRead * 2) << "two polls, each stopped at the bound";
}

TEST_P(DashboardFaults, StartVastaiEndsWithTheRightAnswer) {
  const DashboardFault& c = GetParam();
  HostileServer dash(c.mode, std::string(kStartPath), c.start_status);
  test::TestApp t(kTick, config_for(dash.base_url(), "1234"));

  const CommandResult result = start_vastai(t.app, {}, kClientTimeout);

  if (c.start_error_prefix.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json("")) << "an unreadable body is an empty text";
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.start_error_prefix)) << result.error();
  }
  EXPECT_EQ(t.shell.log_messages().size(), c.start_log.empty() ? 0u : 1u);
  if (!c.start_log.empty()) {
    ASSERT_FALSE(t.shell.events().empty());
    EXPECT_EQ(line(t.shell.events().back()), c.start_log);
  }
  EXPECT_LT(dash.body_bytes_sent(), kMostBytesRead);
}

const std::string kStarted = "ok Vast.ai-Instance angefordert — Boot dauert 13–15 Min";

INSTANTIATE_TEST_SUITE_P(
    Table, DashboardFaults,
    ::testing::Values(
        // Slowloris on the head: no response within the time-out.
        DashboardFault{"drip_head", Misbehaviour::DripHead, "warn Dashboard-Verbindung: Zeitüberschreitung nach ", "200 OK",
                       "Verbindung fehlgeschlagen: Zeitüberschreitung nach ", ""},
        // Slowloris on the body: the head is a response; the body is unreadable.
        DashboardFault{"drip_body", Misbehaviour::DripBody, "", "200 OK", "", kStarted},
        DashboardFault{"cut_mid_body", Misbehaviour::CutMidBody, "", "502 Bad Gateway",
                       "HTTP 502 Bad Gateway: ", "error Start fehlgeschlagen (502 Bad Gateway): "},
        DashboardFault{"one_gib_announced", Misbehaviour::HugeAnnounced, "", "200 OK", "", kStarted},
        DashboardFault{"one_gib_chunked", Misbehaviour::HugeChunked, "", "502 Bad Gateway",
                       "HTTP 502 Bad Gateway: ", "error Start fehlgeschlagen (502 Bad Gateway): "}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither command keeps the caller (the UI thread) while the dashboard drips: the sync
// start_bridge has answered when dispatch returns, the task start_vastai answers later
// from its task, and quitting ends both without waiting for the dashboard.
TEST(DashboardFaultCommands, ReturnAtOnceAndQuitEndsTheirRequests) {
  HostileServer poll(Misbehaviour::DripHead, std::string(kInstanceInfoPath));
  HostileServer start(Misbehaviour::DripHead, std::string(kStartPath));
  test::TestApp t(kTick, config_for(poll.base_url(), "1234"));
  std::optional<CommandResult> bridge;
  dispatch(t.app, "start_bridge", Json::object(), [&](CommandResult r) { bridge = std::move(r); });
  ASSERT_TRUE(bridge.has_value()) << "a sync command answers before dispatch returns";
  EXPECT_TRUE(bridge->has_value());
  // The bridge has its copy of the settings; start_vastai reads them when it runs.
  t.app.state().config.with([&](Config& c) { c.dashboard_url = start.base_url(); });

  std::promise<CommandResult> vastai;
  auto vastai_reply = vastai.get_future();
  dispatch(t.app, "start_vastai", Json::object(), [&](CommandResult r) { vastai.set_value(std::move(r)); });
  ASSERT_TRUE(test::eventually([&] { return poll.requests() >= 1 && start.requests() >= 1; }));
  // The head never completes: any answer now would have come from the caller's thread.
  EXPECT_EQ(vastai_reply.wait_for(0s), std::future_status::timeout);

  shutdown(t.app);
  ASSERT_EQ(vastai_reply.wait_for(0s), std::future_status::ready) << "quit waits for its tasks";
  const CommandResult r = vastai_reply.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Verbindung fehlgeschlagen: ")) << r.error();
  EXPECT_EQ(line(t.shell.events().back()), "info Bridge beendet") << joined(t.shell.events());
}

// --- TLS with a certificate for another name -------------------------------------------

// Runs `work` on a thread of its own whose view of the system trust store is `ca`
// alone (a private mount namespace with `ca` bound over the bundle): the application's
// clients use the system store, and a certificate must be trusted before its name is
// even looked at. Empty on success, else why the store could not be replaced.
std::string with_trust_store(const fs::path& ca, const std::function<void()>& work) {
  std::string failed;
  std::thread worker([&] {
    static const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
    if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) {
      failed = std::string("unshare: ") + os_error(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed = std::string("private mounts: ") + os_error(errno);
    } else if (::mount(ca.c_str(), kBundle, nullptr, MS_BIND, nullptr) != 0) {
      failed = std::string("bind mount: ") + os_error(errno);
    } else {
      work();
    }
  });
  worker.join();
  return failed;
}

test::TlsFiles cert_for_other_name(const fs::path& dir) {
  test::TlsFiles files{dir / "other.pem", dir / "other-key.pem"};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -keyout '" +
      files.key.string() + "' -out '" + files.cert.string() +
      "' -subj /CN=other.example -addext subjectAltName=DNS:other.example >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return files;
}

struct TlsCase {
  const char* name;
  bool right_name;
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsName : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsName, TrustedCertificateForAnotherNameIsRefused) {
  const TlsCase& c = GetParam();
  test::TempDir dir;
  const test::TlsFiles files = c.right_name ? test::make_self_signed_cert(dir.path())
                                            : cert_for_other_name(dir.path());
  test::DashboardDouble dash({.tls = files});
  dash.script(std::string(kInstanceInfoPath), test::Answer{.status = 202, .body = R"({"state":"booting"})"});
  dash.script(std::string(kStartPath), test::Answer{.status = 200, .body = R"({"ok":true})"});
  const Config cfg = config_for(dash.base_url(), "");

  std::vector<test::RecordedEvent> poll_events;
  CommandResult started = std::unexpected(std::string("nicht gelaufen"));
  const std::string failed = with_trust_store(files.cert, [&] {
    poll_events = run_bridge_until_polled(
        cfg,
        [&](const test::TestApp& t) {
          // A refused handshake reaches no handler: count the polls by their lines.
          return std::max(static_cast<int>(dash.requests(kInstanceInfoPath).size()),
                          static_cast<int>(t.shell.log_messages("warn").size()));
        },
        // The application's own client: system store, the bridge's time-out.
        [](std::chrono::milliseconds timeout) { return HttpClient::create(timeout); });
    test::TestApp t(kTick, config_for(dash.base_url(), "1234"));
    started = start_vastai(t.app, {}, kClientTimeout);
  });
  if (!failed.empty()) GTEST_SKIP() << "cannot give a thread its own trust store here: " << failed;

  if (c.right_name) {
    EXPECT_TRUE(fault_lines(poll_events).empty()) << joined(poll_events);
    EXPECT_EQ(started, CommandResult(Json(R"({"ok":true})")));
    return;
  }
  // Refused at the handshake: the dashboard never sees a request.
  EXPECT_TRUE(dash.requests().empty());
  const auto lines = fault_lines(poll_events);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("warn Dashboard-Verbindung: ")) << l;
    EXPECT_NE(l.find("abgelehnt: gilt nicht für diesen Namen"), std::string::npos) << "the name check refused it: " << l;
  }
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Verbindung fehlgeschlagen: ")) << started.error();
}

INSTANTIATE_TEST_SUITE_P(Table, TlsName,
                         ::testing::Values(TlsCase{"right_name_is_accepted", true},
                                           TlsCase{"other_name_is_refused", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
