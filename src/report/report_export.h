#pragma once
#include "platform/stop.h"

#include <string_view>

#include "core/app.h"

namespace quorvel {

// The answer of an export that a quit cut short; it writes nothing.
inline constexpr std::string_view kExportCancelled = "Report-Export abgebrochen";

// Reads the pipeline, writes the Markdown report to the Desktop, copies it to the
// clipboard and answers the file's path. A stop (the application quits) before the
// write ends it with kExportCancelled and a warning in the log, and writes nothing.
CommandResult export_report(App& app, StopToken stop);

}  // namespace quorvel
