#pragma once
// The seam between the core and a window shell (GTK, Cocoa, headless).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel {

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event to every listening page. Callable from any thread;
  // events reach the page in emission order. Never fails the caller.
  virtual void emit(std::string_view event, const Json& payload) noexcept = 0;
  // The per-application configuration directory (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;
  // A system notification, shown whether or not the window has the focus (the
  // system's do-not-disturb rules apply). Any thread; never fails the caller. A shell
  // without a notification service shows nothing.
  virtual void notify(std::string_view title, std::string_view body) noexcept {
    (void)title;
    (void)body;
  }
  // Asks the desktop to draw the operator to the window (urgency hint, Dock bounce)
  // until they look. Any thread; never fails the caller.
  virtual void request_attention() noexcept {}
};

}  // namespace quorvel
