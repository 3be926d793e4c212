#include "app/lifecycle.h"

#include "bridge/mediamtx.h"
#include "bridge/supervisor.h"

namespace quorvel {

void setup(App& app) {
  app.register_state(std::make_unique<AppState>(load_config(app)));
  start_mediamtx(app);
}

void shutdown(App& app) {
  if (!app.has_state()) return;
  request_bridge_stop_for_quit(app);
  app.runtime().shutdown();
  stop_mediamtx(app);
}

}  // namespace quorvel
