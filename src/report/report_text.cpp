#include "report/report_text.h"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorvel {
namespace {

std::uint64_t start_whole_seconds(const PipelineJson& status) {
  const PipelineJson* ts = lookup(status, "session_start_ts");
  // An exact integer prints exactly, even where a double would round it.
  if (ts != nullptr && ts->is_number_unsigned()) return ts->get<std::uint64_t>();
  return whole_seconds(session_start(status));
}

bool is_known_session(const PipelineJson* id) {
  return id != nullptr && id->is_string() && id->get_ref<const std::string&>() != "unknown";
}

}  // namespace

std::uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;  // negative, zero and NaN
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (seconds >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

double session_start(const PipelineJson& status) {
  const PipelineJson* ts = lookup(status, "session_start_ts");
  if (ts == nullptr || !ts->is_number()) return 0.0;
  return ts->get<double>();
}

Duration session_duration(double start, double now) {
  const std::uint64_t d = whole_seconds(now - start);
  return {d / 3600, (d % 3600) / 60, d % 60};
}

std::string report_text(const PipelineDocuments& docs, double now) {
  const PipelineJson& status = docs.status;
  fmt::memory_buffer out;
  auto put = std::back_inserter(out);

  const Duration duration = session_duration(session_start(status), now);
  fmt::format_to(put, "# Quorvel Session Report\n\n");
  fmt::format_to(put, "**Session:** `{}`\n", read_text(lookup(status, "session_id"), "unknown"));
  fmt::format_to(put, "**Start:** {} (Unix ts)\n", start_whole_seconds(status));
  fmt::format_to(put, "**Dauer:** {:02}:{:02}:{:02}\n", duration.hours, duration.minutes,
                 duration.seconds);
  fmt::format_to(put, "**Turns gesamt:** {}\n\n", read_count(lookup(status, "current_turn")));

  fmt::format_to(put, "## Übersicht\n\n");
  fmt::format_to(put, "| Sprache | Code | Turns | Max Hörer |\n");
  fmt::format_to(put, "|---------|------|-------|----------|\n");

  const PipelineJson* list = lookup(docs.languages, "languages");
  static const PipelineJson kNoLanguages = PipelineJson::array();
  const PipelineJson& languages = list != nullptr && list->is_array() ? *list : kNoLanguages;
  const PipelineJson* turns = lookup(status, "translations_per_lang");
  const PipelineJson* listeners = lookup(status, "listener_max");

  struct Language {
    std::string code;
    std::string name;
  };
  std::vector<Language> listed;
  listed.reserve(languages.size());
  for (const PipelineJson& language : languages) {
    std::string code = read_text(lookup(language, "code"), "");
    std::string name = read_text(lookup(language, "name"), code);
    listed.push_back({std::move(code), std::move(name)});
  }

  for (const Language& l : listed) {
    fmt::format_to(put, "| {} | {} | {} | {} |\n", l.name, l.code,
                   read_count(lookup(turns, l.code)), read_count(lookup(listeners, l.code)));
  }
  fmt::format_to(put, "\n");

  static const std::string kEmpty;
  for (const Language& l : listed) {
    const PipelineJson* entries = lookup(docs.transcripts, l.code);
    if (entries == nullptr || !entries->is_array() || entries->empty()) continue;
    fmt::format_to(put, "## {} ({} Turns)\n\n", l.name, entries->size());
    for (const PipelineJson& entry : *entries) {
      const PipelineJson* text = lookup(entry, "text");
      fmt::format_to(put, "[{:03}] {}\n\n", read_count(lookup(entry, "turn")),
                     text != nullptr && text->is_string() ? text->get_ref<const std::string&>()
                                                          : kEmpty);
    }
  }

  if (docs.diag) {
    const PipelineJson& diag = *docs.diag;
    fmt::format_to(put, "\n## Diagnostic\n\n");
    if (const PipelineJson* gpu = lookup(diag, "gpu"); gpu != nullptr && gpu->is_string()) {
      fmt::format_to(put, "**GPU:** `{}`\n\n", trim_white_space(gpu->get_ref<const std::string&>()));
    }
    if (const PipelineJson* live = lookup(diag, "listeners_live")) {
      fmt::format_to(put, "**Live-Listener:** `{}`\n\n", compact_json(*live));
    }
    if (const PipelineJson* sticky = lookup(diag, "sticky_langs")) {
      fmt::format_to(put, "**Sticky-Sprachen (TTS aktiv):** `{}`\n\n", compact_json(*sticky));
    }
    if (const PipelineJson* log = lookup(diag, "log_tail"); log != nullptr && log->is_string()) {
      fmt::format_to(put, "**Pipeline-Log (letzte 30 Zeilen):**\n\n```\n{}\n```\n",
                     log->get_ref<const std::string&>());
    }
  }
  return fmt::to_string(out);
}

std::string report_file_name(const PipelineJson& status, double now) {
  const PipelineJson* id = lookup(status, "session_id");
  std::string part = is_known_session(id) ? id->get<std::string>()
                                          : fmt::format("ts{}", whole_seconds(now));
  // The name must stay one component of the Desktop directory: "/" would descend (or
  // climb), and a NUL would cut the path short at the system call.
  for (char& c : part) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("quorvel-report-{}.md", part);
}

}  // namespace quorvel
