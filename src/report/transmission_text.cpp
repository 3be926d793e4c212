/*
 * Renders one transmission record as a Markdown section: the connected spans, the time that
 * reached the ingest against the time connected, then a table of interruptions. The text starts
 * with a newline, so it can be appended directly to a finished report.
 */
#include "report/transmission_text.h"

#include <fmt/format.h>

#include "core/events.h"

namespace quorvel {
namespace {

std::string clock_duration(std::chrono::seconds d) {
  // Negative durations print as 00:00:00; hours are not wrapped at 24, so 90061 s gives 25:01:01.
  const auto s = d.count() < 0 ? 0 : d.count();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// A text of the diagnosis may carry the local URL's path: it stays one table cell.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // An unescaped pipe would start a new column, and a line break would end the table row.
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string transmission_section(const TransmissionRecord& record) {
  std::string out = "\n## Übertragung\n\n";
  out += "**Bridge verbunden:** ";
  if (record.spans.empty()) {
    out += "nie";
  } else {
    for (size_t i = 0; i < record.spans.size(); ++i) {
      const BridgeSpan& span = record.spans[i];
      if (i > 0) out += ", ";
      out += format_local_time(span.start.wall) + "–" + (span.end ? format_local_time(span.end->wall) : "läuft");
    }
  }
  out += "\n";
  out += fmt::format("**Beim Ingest angekommen:** {} von {}", clock_duration(record.reached),
                     clock_duration(record.connected));
  // Guards the division by zero; the percentage is truncated, so 59 s of 60 s shows 98.
  if (record.connected.count() > 0) {
    out += fmt::format(" ({} %)", record.reached.count() * 100 / record.connected.count());
  }
  out += "\n\n";
  if (record.interruptions.empty()) {
    out += "Keine Unterbrechungen.\n";
    return out;
  }
  out += "| Beginn | Dauer | Ursache | Maßnahme |\n";
  out += "|--------|-------|---------|----------|\n";
  for (const Interruption& i : record.interruptions) {
    out += fmt::format("| {} | {} s{} | {} | {} |\n", format_local_time(i.start.wall), duration_s(i, record.taken),
                       i.end ? "" : " (läuft)", cell(i.cause_text), actions_text(i.restarts));
  }
  return out;
}

}  // namespace quorvel
