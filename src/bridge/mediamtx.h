#pragma once
#include "core/app.h"

namespace quorvel {

// Writes quorvel-mediamtx.yml and starts the mediamtx sidecar; reports only by log lines.
void start_mediamtx(App& app);

// At quit: kills and reaps the server this application started, if it still runs.
void stop_mediamtx(App& app);

}  // namespace quorvel
