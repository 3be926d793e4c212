/*
 * Lists a process's sockets by walking its /proc descriptor directory, where an entry's name is
 * the descriptor number and its link target tells what is open. Entries that vanish or are no
 * socket are skipped. A directory that cannot be opened or read to its end fails the whole call,
 * so a partial list is not returned as complete.
 */
#include "platform/proc_fds_linux.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace quorvel {
namespace {

std::string unreadable(pid_t pid, int err) { return fmt::format("Sockets von Prozess {}: {}", pid, os_error(err)); }

}  // namespace

std::expected<std::vector<SocketFd>, std::string> socket_fds(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(unreadable(pid, ec.value()));
  std::vector<SocketFd> sockets;
  constexpr std::string_view kPrefix = "socket:[";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::array<char, 64> target{};
    // readlink writes no terminator, so the returned length alone bounds the view.
    const ssize_t n = ::readlink(it->path().c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;  // closed meanwhile
    const std::string_view link(target.data(), static_cast<size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    // For "socket:[48213]", 14 characters, substr(8, 14 - 8 - 1) leaves "48213".
    const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    std::uint32_t inode = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    const std::string name = it->path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() && inode != 0 && fd >= 0) {
      sockets.push_back({fd, inode});
    }
  }
  // A failed increment also makes the iterator equal to the end, so the loop can finish without
  // reaching its own check.
  if (ec) return std::unexpected(unreadable(pid, ec.value()));
  return sockets;
}

}  // namespace quorvel
