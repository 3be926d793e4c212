#include "report/report_export.h"

#include <chrono>

#include <fmt/format.h>

#include "core/events.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/text.h"
#include "report/pipeline_reader.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "report/transmission_text.h"
#include "platform/stop.h"

namespace quorvel {
namespace {

// Seconds since the Unix epoch with fraction; 0 before the epoch.
double unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds > 0 ? seconds : 0.0;
}

// A quit during the export: nothing is written, so an earlier complete report of the
// session is not replaced by one that lacks what the quit cut off.
CommandResult cancelled(App& app) {
  emit_log(app, "warn", std::string_view("Report-Export abgebrochen — nichts gespeichert"));
  return std::unexpected(std::string(kExportCancelled));
}

}  // namespace

CommandResult export_report(App& app, StopToken stop) {
  const std::string pipeline_url = app.state().config.copy().pipeline_url;

  auto reader = PipelineReader::create(pipeline_url);
  if (!reader) return std::unexpected(fmt::format("HTTP-Client: {}", reader.error()));

  // The pipeline service's reading order: each endpoint is requested only once the
  // one before it has been read and parsed, and the first failure ends the export with
  // no further request.
  PipelineDocuments docs;
  for (auto [path, doc] : {std::pair{"/status", &docs.status}, std::pair{"/languages", &docs.languages},
                           std::pair{"/transcripts", &docs.transcripts}}) {
    auto read = reader->read(path, stop);
    if (stop.stop_requested()) return cancelled(app);
    if (!read) return std::unexpected(read.error().message());
    *doc = std::move(*read);
  }
  const double now = unix_now();
  // A missing diagnostics section is all an unreadable /diag costs.
  if (auto diag = reader->read("/diag", stop)) docs.diag = std::move(*diag);
  if (stop.stop_requested()) return cancelled(app);

  std::string text = report_text(docs, now);
  // After the pipeline's sections, which stay as they are: what reached the ingest.
  if (InterruptionRecord* record = app.interruptions()) text += transmission_section(record->snapshot());

  auto desktop = desktop_dir();
  if (!desktop) return std::unexpected(fmt::format("Desktop-Pfad: {}", desktop.error()));
  const std::filesystem::path path = *desktop / report_file_name(docs.status, now);

  // Temporary file and rename: a failed write leaves the previous report whole.
  if (auto written = write_file_atomic(path, text); !written) {
    return std::unexpected(fmt::format("Schreiben fehlgeschlagen: {}", written.error()));
  }
  std::string shown = lossy_utf8(path.native());

  auto copied = copy_to_clipboard(text, clipboard_tools(ClipboardEnvironment::from_process()),
                                  kClipboardBound, stop);
  // A quit cuts the clipboard step short (the tool is killed): the copy is not claimed.
  emit_log(app, "ok",
           copied && !stop.stop_requested() ? fmt::format("Report gespeichert + in Zwischenablage: {}", shown)
                  : fmt::format("Report gespeichert: {} (pbcopy fehlgeschlagen)", shown));
  return Json(std::move(shown));
}

}  // namespace quorvel
