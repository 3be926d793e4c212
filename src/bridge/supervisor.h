#pragma once
#include "core/app.h"

namespace quorvel {

// Commands: "Bitte zuerst lokale RTMP-URL einstellen." / "Bridge läuft bereits." /
// "Bridge läuft nicht.".
CommandResult start_bridge(App& app);
CommandResult stop_bridge(App& app);

// At quit: signals a running supervisor without the "Stop angefordert" log line.
void request_bridge_stop_for_quit(App& app);

}  // namespace quorvel
