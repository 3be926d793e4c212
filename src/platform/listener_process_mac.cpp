#include "platform/listener_process.h"

namespace quorvel {

// Not implemented on macOS: the check then says only that a server answered.
std::optional<ListenerProcess> listener_on_port(int) { return std::nullopt; }

}  // namespace quorvel
