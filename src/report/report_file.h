#pragma once
// Where the report goes and how its path is shown.
#include <expected>
#include <filesystem>
#include <string>

namespace quorvel {

// The "Desktop" folder in the user's home ($HOME, else the user database); whether
// it exists is not checked here.
std::expected<std::filesystem::path, std::string> desktop_dir();

}  // namespace quorvel
