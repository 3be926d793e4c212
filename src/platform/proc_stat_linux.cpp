/*
 * Reads a process's stat line in one go and picks out a few fields by position. The parser
 * consumes a single view from the front, so the order of its next_field calls decides which field
 * each value comes from. Too few fields or a malformed number give nullopt, not a half-filled
 * result.
 */
#include "platform/proc_stat_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace quorvel {
namespace {

// The next blank-separated field of `rest`, taken off its front.
std::string_view next_field(std::string_view& rest) {
  // With no match find gives npos, which min clamps to the size; an exhausted line thus yields
  // empty fields, which read_number rejects.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  const size_t end = std::min(rest.size(), rest.find(' '));
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename Number>
bool read_number(std::string_view field, Number& out) {
  // The number must fill the field: "12x" stops at the x and fails.
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // In "7 (a) b) S 1 7" the last ')' leaves " S 1 7".
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  ProcStat stat;
  const std::string_view state = next_field(rest);
  if (state.size() != 1) return std::nullopt;
  stat.state = state.front();
  if (!read_number(next_field(rest), stat.ppid) || !read_number(next_field(rest), stat.pgrp)) return std::nullopt;
  // Takes off fields 6 to 21, so the next one is field 22.
  for (int field = 6; field < 22; ++field) next_field(rest);
  if (!read_number(next_field(rest), stat.start_time)) return std::nullopt;
  return stat;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read: the kernel writes the whole line at once, and it is far shorter than this.
  std::array<char, 1024> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  // The process can still end between the open and the read.
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

}  // namespace quorvel
