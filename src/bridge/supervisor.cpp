#include "bridge/supervisor.h"

namespace quorvel {

CommandResult start_bridge(App&) { return std::unexpected("start_bridge: noch nicht gebaut"); }
CommandResult stop_bridge(App&) { return std::unexpected("stop_bridge: noch nicht gebaut"); }
void request_bridge_stop_for_quit(App& app) {
  app.state().bridge_stop.with([](auto& handle) { handle.reset(); });
}

}  // namespace quorvel
