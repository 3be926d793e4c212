#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A program shipped next to the executable: `name`, then `name` with the suffix
// "-aarch64-apple-darwin". An entry counts when the system returns metadata for it,
// whatever its kind or permissions; a directory that cannot be run then fails at start.
std::optional<std::filesystem::path> find_sidecar(
    const std::expected<std::filesystem::path, std::string>& executable_dir,
    std::string_view name);

}  // namespace quorvel
