#include "bridge/mediamtx.h"

namespace quorvel {

void start_mediamtx(App&) {}
void stop_mediamtx(App&) {}

}  // namespace quorvel
