#pragma once
// Copying text to the system clipboard with the platform's tool (pbcopy on macOS;
// wl-copy or xclip on Linux).
#include <chrono>
#include <expected>
#include <optional>
#include "platform/stop.h"
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// What the tool choice depends on; `from_process()` reads the running process.
struct ClipboardEnvironment {
  bool macos = false;
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> x_display;        // DISPLAY

  static ClipboardEnvironment from_process();
};

// One tool: argv (program first, found through PATH) and the changes to the
// environment it starts with (SpawnOptions::env).
struct ClipboardTool {
  std::vector<std::string> argv;
  std::vector<std::string> env = {};
  bool operator==(const ClipboardTool&) const = default;
};

// The tools to try, in order. Empty when the session has no clipboard we know how to
// reach. pbcopy decodes its input by the locale, and an application started from
// Finder or the Dock has none (pbcopy then reads Mac Roman): it always starts with
// LC_CTYPE=UTF-8 and LANG=en_US.UTF-8 (pbcopy looks at both) and without an LC_ALL
// that would override them.
std::vector<ClipboardTool> clipboard_tools(const ClipboardEnvironment& env);

inline constexpr std::chrono::milliseconds kClipboardBound{5000};

// Starts the first tool of `tools` that can be started (stdin a pipe, stdout and
// stderr inherited), writes `text` to it (a tool that leaves without reading costs no
// SIGPIPE), closes its input and waits for it to exit.
// Writing and waiting together take at most `bound` (or until `stop`); a tool still
// running then is killed and reaped. The error, the last start failure, means no tool
// could be started; what happens after a start (write errors, exit status) is ignored.
std::expected<void, std::string> copy_to_clipboard(
    std::string_view text, const std::vector<ClipboardTool>& tools,
    std::chrono::milliseconds bound = kClipboardBound, StopToken stop = {});

}  // namespace quorvel
