#pragma once
// The Markdown session report as a pure function of the pipeline's documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/pipeline_reader.h"

namespace quorvel {

struct PipelineDocuments {
  PipelineJson status;
  PipelineJson languages;
  PipelineJson transcripts;
  std::optional<PipelineJson> diag;  // nullopt: /diag could not be read or parsed
};

struct Duration {
  std::uint64_t hours;
  std::uint64_t minutes;
  std::uint64_t seconds;
};

// Whole seconds of a time value: the fraction dropped, negative (and NaN) as 0.
std::uint64_t whole_seconds(double seconds);

// The session start of /status (0 when missing or not a number).
double session_start(const PipelineJson& status);

// max(0, now − start) in whole seconds, split into hours (unbounded), minutes, seconds.
Duration session_duration(double start, double now);

// The report text. `now` is seconds since the Unix epoch with fraction.
std::string report_text(const PipelineDocuments& docs, double now);

// "quorvel-report-{}.md" for the session of `status`: its id with every "/" (and NUL)
// made "_", or "ts" and now's whole seconds when the id is missing or "unknown".
std::string report_file_name(const PipelineJson& status, double now);

}  // namespace quorvel
