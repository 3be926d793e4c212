#include "report/report_export.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "core/events.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/text.h"
#include "report/pipeline_reader.h"
#include "report/report_file.h"
#include "report/report_text.h"
#include "platform/stop.h"

namespace quorvel {
namespace {

// Seconds since the Unix epoch with fraction; 0 before the epoch.
double unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds > 0 ? seconds : 0.0;
}

// `first` on a thread of its own while `second` runs here; `first`'s result. Without a
// thread to be had, the two run one after the other. What `first` throws (an allocation
// that fails) is thrown here, as if it had run on this thread.
template <typename First, typename Second>
std::invoke_result_t<First> beside(First&& first, Second&& second) {
  std::optional<std::invoke_result_t<First>> result;
  std::exception_ptr failure;
  JoiningThread thread;
  try {
    thread = JoiningThread([&] {
      try {
        result.emplace(first());
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    result.emplace(first());
  }
  second();
  if (thread.joinable()) thread.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace

CommandResult export_report(App& app, StopToken stop) {
  const std::string pipeline_url = app.state().config.copy().pipeline_url;

  auto reader = PipelineReader::create(pipeline_url);
  if (!reader) return std::unexpected(fmt::format("HTTP-Client: {}", reader.error()));

  PipelineDocuments docs;
  for (auto [path, doc] :
       {std::pair{"/status", &docs.status}, std::pair{"/languages", &docs.languages}}) {
    auto read = reader->read(path, stop);
    if (!read) return std::unexpected(read.error().message());
    *doc = std::move(*read);
  }
  auto transcripts_body = reader->fetch("/transcripts", stop);
  if (!transcripts_body) return std::unexpected(transcripts_body.error().message());
  const double now = unix_now();

  // The transcripts are nearly all of the bodies. Parsing them (5–6 ms for 6 MB on the
  // development machine) runs beside fetching and parsing /diag (about 3 ms): one after
  // the other, the two cost their sum. The requests keep their order.
  auto transcripts = beside(
      [&] { return PipelineReader::parse("/transcripts", std::move(*transcripts_body)); },
      [&] {
        // A missing diagnostics section is all an unreadable /diag costs.
        if (auto diag = reader->read("/diag", stop)) docs.diag = std::move(*diag);
      });
  if (!transcripts) return std::unexpected(transcripts.error().message());
  docs.transcripts = std::move(*transcripts);

  const std::string text = report_text(docs, now);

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
  emit_log(app, "ok",
           copied ? fmt::format("Report gespeichert + in Zwischenablage: {}", shown)
                  : fmt::format("Report gespeichert: {} (pbcopy fehlgeschlagen)", shown));
  return Json(std::move(shown));
}

}  // namespace quorvel
