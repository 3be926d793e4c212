#pragma once
// The standard streams of an application started with some of them closed (a launcher
// or a service manager can do that).
#include <expected>
#include <string>

namespace quorvel {

// Opens the null device on each of the descriptors 0, 1 and 2 that is closed. Called
// first thing in main, before anything opens a file: otherwise the next file, socket
// or pipe opened (the display's socket, the session bus) takes the lowest free number,
// and whatever writes to a standard stream (a child given the application's streams,
// a library's warning) writes into it. The error names the descriptor that stayed closed.
std::expected<void, std::string> open_standard_streams();

}  // namespace quorvel
