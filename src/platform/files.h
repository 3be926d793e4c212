#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// Writes `content` to a new temporary file in the target's directory and renames it
// over the target: readers see the old file or the whole new one, never a part. A
// symlink at the target is replaced, not followed. The error is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view content);

// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvel
