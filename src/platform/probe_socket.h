#pragma once
// A stream socket for a short probe (bind or create, then close). Close-on-exec even
// so: another thread may start a child before the close, and a socket held by a child
// keeps its port or address from the next start. macOS has no SOCK_CLOEXEC; there the
// spawn closes every descriptor it does not name.
#include <sys/socket.h>

namespace quorvel {

inline int probe_socket(int domain) {
#if defined(__linux__)
  return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  return ::socket(domain, SOCK_STREAM, 0);
#endif
}

}  // namespace quorvel
