#pragma once
#include "core/app.h"

namespace quorvel {

// The set-up step, before the page is served: settings, AppState, local RTMP server.
void setup(App& app);

// At quit: the bridge supervisor runs its end sequence (the forwarder is killed and
// reaped), running tasks are cancelled and joined, and the local RTMP server this
// application started is stopped, so nothing keeps publishing after the window closed.
void shutdown(App& app);

}  // namespace quorvel
