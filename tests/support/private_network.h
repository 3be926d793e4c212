#pragma once
// A network of the test's own: a new network namespace with only the loopback device,
// up. Tests that need the application's fixed port 1935 use it, so the port is theirs
// whatever else runs on the machine. As root the process makes one; as a user it first
// makes a user namespace of its own (where the kernel allows users that).
#include <expected>
#include <string>

namespace quorvel::test {

// Moves the calling thread — and every thread and child process it starts from then
// on — into a new network namespace and brings "lo" up. Call it on the test's main
// thread before starting servers, clients or the application, and before the first
// child process of the test process: every child is created by one spawning thread,
// which keeps the namespace it was created in (and without root, a user namespace
// needs a process of one thread). The error says why not and what to do.
std::expected<void, std::string> enter_private_network();

// For fixtures: enters at construction (make it the first base or member, before any
// that opens sockets or starts a process); `error()` is empty on success.
class PrivateNetwork {
 public:
  PrivateNetwork();
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace quorvel::test
