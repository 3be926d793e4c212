#pragma once
// Where the report goes and how its path is shown.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// The "Desktop" folder in the user's home ($HOME, else the user database); whether
// it exists is not checked here.
std::expected<std::filesystem::path, std::string> desktop_dir();

// `bytes` as UTF-8 text: every maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvel
