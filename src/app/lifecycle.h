#pragma once
#include "core/app.h"

namespace quorvel {

// The set-up step: settings (the keyring may take seconds), AppState, local RTMP
// server. The window shells run it on the runtime's ordered lane, ahead of every
// command, so the page's first `get_config` answers with the loaded settings.
void setup(App& app);

// At quit: the bridge supervisor runs its end sequence (the forwarder is killed and
// reaped), running tasks are cancelled and joined, and the local RTMP server this
// application started is stopped, so nothing keeps publishing after the window closed.
// Events emitted on the way may reach no page: the window is gone by then.
void shutdown(App& app);

}  // namespace quorvel
