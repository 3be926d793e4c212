#pragma once
// The fixture of the window tests: the test build of the application under Xvfb, with
// its own configuration directory, home and keyring, driven through its stdin channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "json_lines_child.h"
#include "private_keyring.h"
#include "test_support.h"

namespace quorvel::test {

class AppWindow : public ::testing::Test {
 protected:
  explicit AppWindow(std::string artifacts_subdir) : artifacts_subdir_(std::move(artifacts_subdir)) {}

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  }

  void TearDown() override {
    if (HasFailure() && app) std::cerr << "application stderr:\n" << app->stderr_tail();
    app.reset();
    // A clipboard tool the application started stays to serve its selection.
    kill_processes_with_env("HOME", dir.path().string());
    stop_left_rtmp_servers();
  }

  // An application ended by SIGKILL (above, when a test did not quit it) leaves its RTMP
  // server running; nginx rewrites its environment, so only its pid file finds it. Its
  // master takes the worker along on SIGTERM.
  void stop_left_rtmp_servers() {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with("quorvel-nginx-rtmp-")) continue;
      std::ifstream in(entry.path() / "nginx.pid");
      pid_t pid = 0;
      if (!(in >> pid) || pid <= 0 || ::kill(pid, SIGTERM) != 0) continue;
      ::quorvel::test::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
    }
  }

  std::filesystem::path config_dir() const { return dir.path() / "config" / "com.quorvel.bridge"; }

  // Starts the application and waits until its page has loaded. `launcher` (a program
  // and its arguments) runs the application when given, as the last argument.
  void start(std::vector<std::string> launcher = {}) {
    start_window(std::move(launcher));
    if (::testing::Test::HasFatalFailure()) return;
    // WebKit's processes start slowly on a loaded machine: wait for the page itself.
    ASSERT_TRUE(eventually("return document.readyState === 'complete' && !!window.__quorvel && "
                           "document.body.innerText.includes('Bridge verbinden')",
                           std::chrono::seconds(90)))
        << "page did not load";
  }

  // Starts the application and waits only until its window exists (its set-up may
  // still run); `ready_within` bounds that wait.
  void start_window(std::vector<std::string> launcher = {},
                    std::chrono::milliseconds ready_within = std::chrono::seconds(60)) {
    if (launcher.empty()) {
      app = std::make_unique<JsonLinesChild>(QUORVEL_TESTABLE, std::vector<std::string>{});
    } else {
      const std::string program = launcher.front();
      launcher.erase(launcher.begin());
      launcher.push_back(QUORVEL_TESTABLE);
      app = std::make_unique<JsonLinesChild>(program, launcher);
    }
    ASSERT_TRUE(app->wait_for([](const Json& l) { return l.contains("ready"); }, ready_within)) << "no window";
  }

  // Runs a function body in the page (a returned Promise is awaited).
  Json eval(const std::string& body) {
    auto reply = app->request({{"eval", body}}, std::chrono::seconds(30));
    EXPECT_TRUE(reply) << body;
    if (!reply) return nullptr;
    EXPECT_EQ((*reply)["ok"], true) << body << " → " << reply->dump();
    return (*reply)["ok"] == true ? (*reply)["value"] : Json(nullptr);
  }

  bool eventually(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = app->request({{"eval", condition}}, std::chrono::seconds(30));
      if (reply && (*reply)["ok"] == true && (*reply)["value"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  bool page_shows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually("return document.body.textContent.includes(" + dump_compact(Json(text)) + ")", timeout);
  }

  std::string page_text() { return eval("return document.body.innerText").get<std::string>(); }

  // The web view's visible area as PNG in $QUORVEL_ARTIFACTS/<subdir>/<name>.png.
  void screenshot(const std::string& name) {
    const char* root = std::getenv("QUORVEL_ARTIFACTS");
    auto dir_path = std::filesystem::path(root && *root ? root : std::filesystem::temp_directory_path().string()) /
                    artifacts_subdir_;
    std::filesystem::create_directories(dir_path);
    auto shot = app->request({{"snapshot", (dir_path / (name + ".png")).string()}}, std::chrono::seconds(30));
    ASSERT_TRUE(shot);
    EXPECT_EQ((*shot)["ok"], true) << shot->dump();
  }

  PrivateKeyring keyring;
  TempDir dir;
  ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                {"HOME", dir.path().string()},
                {"TMPDIR", dir.path().string()}};
  std::unique_ptr<JsonLinesChild> app;

 private:
  std::string artifacts_subdir_;
};

}  // namespace quorvel::test
