#pragma once
// The window shell on Linux: GTK 4 + WebKitGTK 6.0.
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

class App;

// What the test build of the shell can do with the running window (see test_main.cpp).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs a script in the page; `done` gets the JSON text of its result, or an error.
  virtual void evaluate(std::string script, std::function<void(bool ok, std::string)> done) = 0;
  // Saves the web view's visible area as PNG.
  virtual void snapshot(std::string path, std::function<void(bool ok, std::string)> done) = 0;
  virtual App& app() = 0;
  virtual void quit() = 0;
};

// Runs the application until its window is closed; returns the process exit code.
// `on_window` (test builds only) is called once the window and its page exist;
// `before_registering` (test builds only) while the launch holds the quit lock's shared
// side, just before it registers on the session bus.
int run_gtk_application(std::function<void(WindowHost&)> on_window = {},
                        std::function<void()> before_registering = {});

}  // namespace quorvel
