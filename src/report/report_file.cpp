/*
 * Derives the report's folder from the home directory.
 */
#include "report/report_file.h"

#include "platform/paths.h"

namespace quorvel {

std::expected<std::filesystem::path, std::string> desktop_dir() {
  auto home = home_dir();
  // Error text passes unchanged; export_report prefixes it with "Desktop-Pfad: ".
  if (!home) return std::unexpected(home.error());
  return *home / "Desktop";
}

}  // namespace quorvel
