#pragma once
// What a window does when the web view's content process has ended (a crash, memory
// pressure): the page is gone and the window would stay blank. A shell that handles the
// end itself switches WebKit's own rule off, so the rule lives here: the page is loaded
// again at once, but a second loss within 30 s of the one before asks the operator
// instead, so that a page that keeps killing its process does not reload in a loop. The
// core and the bridge run on either way: only the page is gone.
#include <chrono>
#include <optional>

namespace quorvel {

enum class ContentLossAction { reload, ask };

// The native message shown instead of a second reload, and its one button.
inline constexpr const char* kContentLossTitle = "Die Seite ist zweimal kurz nacheinander abgestürzt";
inline constexpr const char* kContentLossText =
    "Der Prozess, der die Seite im Fenster darstellt, wurde innerhalb von 30 Sekunden zweimal "
    "beendet. Damit das Fenster nicht immer wieder neu lädt, wird die Seite erst auf Ihren Wunsch "
    "neu geladen. Die Bridge und der RTMP-Server laufen unterdessen weiter.";
inline constexpr const char* kContentLossReload = "Neu laden";

class ContentLossRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{30};

  // One loss at `now`: reload, or ask when the loss before it was at most 30 s ago.
  // Every loss counts, a reload the operator asked for too: a page that dies again
  // right after it asks again.
  ContentLossAction on_loss(Clock::time_point now) {
    const bool again_soon = last_loss_ && now - *last_loss_ <= kWindow;
    last_loss_ = now;
    return again_soon ? ContentLossAction::ask : ContentLossAction::reload;
  }

 private:
  std::optional<Clock::time_point> last_loss_;
};

}  // namespace quorvel
