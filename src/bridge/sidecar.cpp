#include "bridge/sidecar.h"

namespace quorvel {
namespace fs = std::filesystem;

std::optional<fs::path> find_sidecar(const std::expected<fs::path, std::string>& executable_dir,
                                     std::string_view name) {
  if (!executable_dir || executable_dir->empty()) return std::nullopt;
  for (const std::string& candidate : {std::string(name), std::string(name) + "-aarch64-apple-darwin"}) {
    const fs::path path = *executable_dir / candidate;
    std::error_code ec;
    if (const auto st = fs::status(path, ec); !ec && st.type() != fs::file_type::not_found) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
