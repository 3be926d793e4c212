#include "platform/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace quorvel {
namespace {

// glibc with _GNU_SOURCE has the GNU strerror_r, which returns the text (in `buffer`
// or a static string); POSIX systems (macOS, musl) have the XSI one, which fills
// `buffer` and returns 0 or an error number. Overloads on the return type pick the
// right reading at compile time; the other one is never called.
[[maybe_unused]] std::string text_of(char* text, const char* /*buffer*/, int err) {
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", err);
  return text;
}

[[maybe_unused]] std::string text_of(int rc, const char* buffer, int err) {
  if (rc != 0 || *buffer == '\0') return fmt::format("Unknown error {}", err);
  return buffer;
}

}  // namespace

std::string os_error(int err) {
  char buffer[256] = {};
  return text_of(::strerror_r(err, buffer, sizeof buffer), buffer, err);
}

}  // namespace quorvel
