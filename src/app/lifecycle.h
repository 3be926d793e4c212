#pragma once
#include "core/app.h"

namespace quorvel {

// The set-up step: settings (the keyring may take seconds), AppState, local RTMP
// server. The window shells run it on the runtime's ordered lane, ahead of every
// command, so the page's first `get_config` answers with the loaded settings.
void setup(App& app);

// At quit, in the order that matters to the operator (the shell has hidden its window
// first): the bridge stops (the forwarder is killed and reaped), the local RTMP server
// this application started is stopped, and only then the set-up or command still on
// the ordered lane is waited for. Lane items that had not started are answered with an
// error and not run; a set-up still waiting on the keyring starts no server any more.
// Events emitted on the way may reach no page.
void shutdown(App& app);

}  // namespace quorvel
