#include "platform/process_identity.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel {

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces and ')': the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;  // field 3
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(dir + "/exe", error);
    if (error) return std::nullopt;
    return ProcessIdentity{.pid = pid, .start_time = start, .path = exe.string()};
  }
  return std::nullopt;
}

}  // namespace quorvel
