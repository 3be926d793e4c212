#include "report/report_text.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorvel {
namespace {

std::uint64_t start_whole_seconds(const PipelineJson& status) {
  const PipelineValue ts = lookup(status, "session_start_ts");
  // An exact integer prints exactly, even where a double would round it.
  if (const std::uint64_t exact = read_count(ts); exact > 0) return exact;
  return whole_seconds(session_start(status));
}

bool is_known_session(PipelineValue id) { return id.is_string() && id.text() != "unknown"; }

// "[{:03}] " for a turn: at least three digits, zero-padded.
void append_turn(std::string& out, std::uint64_t turn) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), turn).ptr;
  const std::size_t n = static_cast<std::size_t>(end - digits);
  out += '[';
  if (n < 3) out.append(3 - n, '0');
  out.append(digits, n);
  out += "] ";
}

}  // namespace

std::uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;  // negative, zero and NaN
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (seconds >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

double session_start(const PipelineJson& status) {
  const PipelineValue ts = lookup(status, "session_start_ts");
  if (!ts.is_number()) return 0.0;
  return ts.element()->get_double().value_unsafe();
}

Duration session_duration(double start, double now) {
  const std::uint64_t d = whole_seconds(now - start);
  return {d / 3600, (d % 3600) / 60, d % 60};
}

std::string report_text(const PipelineDocuments& docs, double now) {
  const PipelineJson& status = docs.status;
  // The transcripts and the log tail make up nearly all of the report, and each is
  // copied about once: their bodies' size is a close bound, so the text is built in
  // one buffer without growing.
  std::string out;
  out.reserve(4096 + docs.status.source_size() + docs.languages.source_size() +
              docs.transcripts.source_size() + (docs.diag ? docs.diag->source_size() : 0));
  auto put = std::back_inserter(out);

  const Duration duration = session_duration(session_start(status), now);
  out += "# Quorvel Session Report\n\n";
  fmt::format_to(put, "**Session:** `{}`\n", read_text(lookup(status, "session_id"), "unknown"));
  fmt::format_to(put, "**Start:** {} (Unix ts)\n", start_whole_seconds(status));
  fmt::format_to(put, "**Dauer:** {:02}:{:02}:{:02}\n", duration.hours, duration.minutes,
                 duration.seconds);
  fmt::format_to(put, "**Turns gesamt:** {}\n\n", read_count(lookup(status, "current_turn")));

  out += "## Übersicht\n\n";
  out += "| Sprache | Code | Turns | Max Hörer |\n";
  out += "|---------|------|-------|----------|\n";

  const PipelineValue turns = lookup(status, "translations_per_lang");
  const PipelineValue listeners = lookup(status, "listener_max");

  struct Language {
    std::string_view code;
    std::string_view name;
  };
  std::vector<Language> listed;
  lookup(docs.languages, "languages").for_each_element([&](PipelineValue language) {
    const PipelineValue code = lookup(language, "code");
    const PipelineValue name = lookup(language, "name");
    const std::string_view code_text = code.text();  // "" when missing or not a string
    listed.push_back({code_text, name.is_string() ? name.text() : code_text});
  });

  for (const Language& l : listed) {
    fmt::format_to(put, "| {} | {} | {} | {} |\n", l.name, l.code, read_count(lookup(turns, l.code)),
                   read_count(lookup(listeners, l.code)));
  }
  out += '\n';

  for (const Language& l : listed) {
    const PipelineValue entries = lookup(docs.transcripts, l.code);
    const std::size_t count = entries.size();
    if (count == 0) continue;
    fmt::format_to(put, "## {} ({} Turns)\n\n", l.name, count);
    entries.for_each_element([&](PipelineValue entry) {
      // Both fields in one pass; as with lookup, the last of repeated keys wins.
      PipelineValue turn, text;
      entry.for_each_field([&](std::string_view key, PipelineValue value) {
        if (key == "turn") turn = value;
        else if (key == "text") text = value;
      });
      append_turn(out, read_count(turn));
      out += text.text();
      out += "\n\n";
    });
  }

  if (docs.diag) {
    const PipelineJson& diag = *docs.diag;
    out += "\n## Diagnostic\n\n";
    if (const PipelineValue gpu = lookup(diag, "gpu"); gpu.is_string()) {
      fmt::format_to(put, "**GPU:** `{}`\n\n", trim_white_space(gpu.text()));
    }
    if (const PipelineValue live = lookup(diag, "listeners_live")) {
      fmt::format_to(put, "**Live-Listener:** `{}`\n\n", compact_json(live));
    }
    if (const PipelineValue sticky = lookup(diag, "sticky_langs")) {
      fmt::format_to(put, "**Sticky-Sprachen (TTS aktiv):** `{}`\n\n", compact_json(sticky));
    }
    if (const PipelineValue log = lookup(diag, "log_tail"); log.is_string()) {
      out += "**Pipeline-Log (letzte 30 Zeilen):**\n\n```\n";
      out += log.text();
      out += "\n```\n";
    }
  }
  return out;
}

std::string report_file_name(const PipelineJson& status, double now) {
  const PipelineValue id = lookup(status, "session_id");
  std::string part = is_known_session(id) ? std::string(id.text())
                                          : fmt::format("ts{}", whole_seconds(now));
  // The name must stay one component of the Desktop directory: "/" would descend (or
  // climb), and a NUL would cut the path short at the system call.
  for (char& c : part) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("quorvel-report-{}.md", part);
}

}  // namespace quorvel
