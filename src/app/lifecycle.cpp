#include "app/lifecycle.h"

#include "bridge/mediamtx.h"
#include "bridge/supervisor.h"

namespace quorvel {

void setup(App& app) {
  app.register_state(std::make_unique<AppState>(load_settings(app)));
  start_mediamtx(app);
}

void shutdown(App& app) {
  // Signalling the tasks stops a running supervisor at once (its end sequence kills
  // and reaps the forwarder first of all); joining them also waits for a set-up or a
  // command still on the ordered lane, which the keyring bounds.
  app.runtime().shutdown();
  if (!app.has_state()) return;
  request_bridge_stop_for_quit(app);
  stop_mediamtx(app);
}

}  // namespace quorvel
