// The pipeline's four documents and the session report built from them. The input
// is /status, /languages, /transcripts and /diag separated by lines of "===" (a
// line that no JSON document can hold); missing parts read as "{}", a /diag that
// does not parse is left out as the export does.
#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "platform/text.h"
#include "report/report_text.h"

using namespace quorvel;
using fuzz::require;

namespace {

constexpr std::string_view kSeparator = "\n===\n";
constexpr double kNow = 1765846924.5;

// Unicode White_Space, the set the report trims the GPU name by.
bool white_space_oracle(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// First and last code point of well-formed UTF-8 text.
char32_t decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  const size_t n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t cp = b & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}
size_t last_start(std::string_view s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  require(text.find(trimmed) != std::string_view::npos, "trim is not a part of the text");
  require(fuzz::is_utf8(trimmed), "trim cut a character");
  if (trimmed.empty()) return;
  require(!white_space_oracle(decode_at(trimmed, 0)), "white space left at the start");
  require(!white_space_oracle(decode_at(trimmed, last_start(trimmed))), "white space left at the end");
}

// The reading rules as the general parser states them: arrays and objects nested at
// most 256 deep (counted outside strings), a repeated key keeps its last value, keys
// print sorted. The reader must accept exactly these documents and print each back
// the same.
bool deeper_than_256(std::string_view text) {
  long depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 256) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> general_parse(std::string_view text) {
  // nlohmann stops reading at a NUL byte as at the end of the input; a NUL is never
  // part of a JSON text, so a body holding one is not one whole document.
  if (deeper_than_256(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void check_against_general_parser(std::string_view text) {
  const auto reader = parse_pipeline_json(text);
  const auto general = general_parse(text);
  require(reader.has_value() == general.has_value(), "reader and general parser disagree on validity");
  if (reader && general) {
    require(compact_json(reader->root()) ==
                general->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "document reads back differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  std::array<std::string_view, 4> parts{"{}", "{}", "{}", ""};
  bool has_diag = false;
  for (size_t i = 0; i < parts.size() && !rest.empty(); ++i) {
    const size_t cut = rest.find(kSeparator);
    parts[i] = rest.substr(0, cut);
    has_diag = has_diag || i == 3;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + kSeparator.size());
  }

  for (std::string_view part : parts) check_against_general_parser(part);

  PipelineDocuments docs;
  for (auto [text, doc] : {std::pair{parts[0], &docs.status}, std::pair{parts[1], &docs.languages},
                           std::pair{parts[2], &docs.transcripts}}) {
    auto parsed = parse_pipeline_json(text);
    if (!parsed) return 0;  // the export ends here with "/status JSON: …" and the like
    *doc = std::move(*parsed);
  }
  if (has_diag) {
    if (auto parsed = parse_pipeline_json(parts[3])) docs.diag = std::move(*parsed);
  }

  const std::string report = report_text(docs, kNow);
  require(report.starts_with("# Quorvel Session Report\n\n**Session:** `"), "report head");
  require(fuzz::is_utf8(report), "report is not UTF-8");

  // The file name must stay one name inside the Desktop folder.
  const std::string name = report_file_name(docs.status, kNow);
  require(name.starts_with("quorvel-report-") && name.ends_with(".md"), "file name form");
  require(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
          "file name leaves the Desktop folder");
  require(fuzz::is_utf8(name), "file name is not UTF-8");

  const double start = session_start(docs.status);
  const Duration d = session_duration(start, kNow);
  require(d.minutes < 60 && d.seconds < 60, "duration fields out of range");
  const std::uint64_t whole = whole_seconds(kNow - start);
  require(d.hours == whole / 3600 && d.minutes * 60 + d.seconds == whole % 3600, "duration split");

  if (docs.diag) {
    if (const PipelineValue gpu = lookup(*docs.diag, "gpu"); gpu.is_string()) {
      check_trim(gpu.text());
    }
  }
  return 0;
}
