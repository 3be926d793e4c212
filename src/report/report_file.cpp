#include "report/report_file.h"

#include "platform/paths.h"

namespace quorvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::expected<std::filesystem::path, std::string> desktop_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Desktop";
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Allowed range of the second byte, and how many bytes follow the lead in all.
    unsigned char lo = 0x80, hi = 0xBF;
    size_t follow = 0;
    if (in(b0, 0xC2, 0xDF)) {
      follow = 1;
    } else if (b0 == 0xE0) {
      follow = 2;
      lo = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      follow = 2;
    } else if (b0 == 0xED) {
      follow = 2;
      hi = 0x9F;
    } else if (b0 == 0xF0) {
      follow = 3;
      lo = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
      follow = 3;
    } else if (b0 == 0xF4) {
      follow = 3;
      hi = 0x8F;
    }
    size_t len = 1;
    bool complete = follow > 0;
    for (size_t k = 1; k <= follow; ++k) {
      if (i + k >= bytes.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (!(k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF))) {
        complete = false;
        break;
      }
      ++len;
    }
    if (complete) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

}  // namespace quorvel
