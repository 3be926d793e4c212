// scripts/demo on a desktop whose user already has a login keyring with a password of
// their own: the demo streams to its ingest, and the user's keyring files stay as they
// were, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "json_lines_child.h"
#include "media.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "private_network.h"
#include "test_support.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry under `dir`, with the bytes of the regular files.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? contents(entry.path()) : "(not a file)";
  }
  return out;
}

// The user's desktop session: a session bus of its own and the user's gnome-keyring on
// it, with a login keyring in the usual place (~/.local/share/keyrings) whose password
// is not the one the demo's keyring uses.
class UserSession {
 public:
  explicit UserSession(const fs::path& dir) : home_(dir / "home"), run_(dir / "run") {
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    auto bus = Process::spawn("dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                              {Stdio::Null, Stdio::Pipe, Stdio::Null});
    if (!bus) throw std::runtime_error("dbus-daemon: " + bus.error());
    bus_.emplace(std::move(*bus));
    const int out = bus_->take_stdout();
    address_ = read_line(out);
    ::close(out);
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"DBUS_SESSION_BUS_ADDRESS", address_},
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", run_.string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"TMPDIR", std::nullopt},
    });
    auto keyring = Process::spawn("gnome-keyring-daemon", {"--unlock", "--components=secrets"},
                                  {Stdio::Pipe, Stdio::Null, Stdio::Null});
    if (!keyring) throw std::runtime_error("gnome-keyring-daemon: " + keyring.error());
    const int in = keyring->take_stdin();
    const std::string password = "the-users-own-password";
    (void)::write(in, password.data(), password.size());
    ::close(in);
    (void)keyring->wait();
  }
  ~UserSession() {
    env_.reset();
    if (bus_) {
      (void)bus_->kill();
      (void)bus_->wait();
    }
  }
  fs::path keyrings() const { return home_ / ".local/share/keyrings"; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_, run_;
  std::optional<Process> bus_;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

// The private network first: the demo's application serves port 1935, and every child
// of this process is spawned inside it.
class DemoScript : public PrivateNetwork, public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ASSERT_EQ(error(), "") << "the demo's application needs port 1935 of its own";
  }

  Json eval(JsonLinesChild& app, const std::string& body) {
    auto reply = app.request({{"eval", body}}, 30s);
    if (!reply || (*reply)["ok"] != true) return nullptr;
    return (*reply)["value"];
  }

  TempDir dir;
};

TEST_F(DemoScript, StreamsBesideTheUsersOwnKeyringAndLeavesItAsItWas) {
  UserSession user(dir.path());
  // Its start-up ends with the login keyring and its own store written in place.
  ASSERT_TRUE(eventually([&] {
    const auto files = tree(user.keyrings());
    return files.size() == 2 && !files.contains("") && files.contains("login.keyring") &&
           !files.at("login.keyring").empty() && files.contains("user.keystore") && !files.at("user.keystore").empty();
  }, 20s)) << "the user's keyring wrote no login keyring";
  const auto keyrings_before = tree(user.keyrings());
  const auto home_before = tree(user.home());
  const fs::path results = dir.path() / "results";

  JsonLinesChild demo("env", {"QUORVEL_DEMO_APP=" QUORVEL_TESTABLE, "QUORVEL_DEMO_BOOT_SECONDS=1",
                              "QUORVEL_DEMO_RESULTS=" + results.string(), "QUORVEL_BUILD_DIR=" QUORVEL_BUILD_ROOT,
                              QUORVEL_DEMO_SCRIPT, "--no-build"});
  ASSERT_TRUE(demo.wait_for([](const Json& l) { return l.contains("ready"); }, 90s))
      << "no window; demo's stderr:\n" << demo.stderr_tail() << "\nlog:\n" << contents(results / "demo.log");
  ASSERT_TRUE(eventually([&] {
    return eval(demo, "return document.readyState === 'complete' && !!window.__quorvel && "
                      "document.body.innerText.includes('Bridge verbinden')") == true;
  }, 90s)) << "page did not load";

  // The secrets the demo's settings carry were moved into the demo's keyring, without a
  // wait on a keyring that cannot be unlocked.
  ASSERT_TRUE(eventually([&] {
    return eval(demo, "const c = await window.__quorvel.invoke('get_config'); return c.bridge_token") == "demo-token";
  }, 30s)) << contents(results / "demo.log");
  const Json dashboard = eval(demo, "return (await window.__quorvel.invoke('get_config')).dashboard_url");
  ASSERT_TRUE(dashboard.is_string());

  // The instance is made ready first (the double boots it on the first question), so the
  // bridge's first poll finds it ready rather than the one a cycle later.
  auto client = std::move(HttpClient::create(HttpClientOptions{5s}).value());
  std::string ingest;
  ASSERT_TRUE(eventually([&] {
    auto reply = client->send(HttpRequest{"GET", dashboard.get<std::string>() + "/api/instance-info", {}, {}});
    if (!reply || !reply->body) return false;
    auto info = parse_json_lenient(*reply->body);
    if (!info || !info->contains("rtmp_url")) return false;
    ingest = (*info)["rtmp_url"].get<std::string>();
    return true;
  }, 30s));
  EXPECT_EQ(eval(demo, "return await window.__quorvel.invoke('start_bridge')"), nullptr);
  EXPECT_TRUE(probe_until(dir.path(), ingest, 60s))
      << "no stream at the demo's ingest " << ingest << "; log:\n" << contents(results / "demo.log");

  // The report goes where the demo said, and stays there after the demo.
  EXPECT_TRUE(eventually([&] {
    return eval(demo, "try { await window.__quorvel.invoke('export_report'); return true; } catch (e) { return false; }") ==
           true;
  }, 30s));

  ASSERT_TRUE(demo.request({{"quit", true}}, 30s));
  auto ended = demo.wait_exit(60s);
  ASSERT_TRUE(ended) << "the demo did not end with its window";
  EXPECT_EQ(ended->code, 0) << demo.stderr_tail();
  EXPECT_EQ(demo.stderr_tail(), "") << "the helpers' messages belong in the log";
  // A clipboard tool the export started stays to serve its selection.
  kill_processes_with_env("QUORVEL_DEMO_RESULTS", results.string());
  EXPECT_TRUE(fs::exists(results / "demo.log"));
  bool report = false;
  for (const auto& entry : fs::directory_iterator(results)) {
    report |= entry.path().filename().string().starts_with("quorvel-report-") && entry.path().extension() == ".md";
  }
  EXPECT_TRUE(report) << "no report kept in " << results;

  EXPECT_EQ(tree(user.keyrings()), keyrings_before) << "the user's keyring files changed";
  EXPECT_EQ(tree(user.home()), home_before) << "the demo left something in the user's home";
}

}  // namespace
}  // namespace quorvel::test
