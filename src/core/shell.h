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
};

}  // namespace quorvel
