#pragma once
#include "platform/stop.h"

#include "core/app.h"

namespace quorvel {

// Reads the pipeline, writes the Markdown report to the Desktop, copies it to the
// clipboard and answers the file's path.
CommandResult export_report(App& app, StopToken stop);

}  // namespace quorvel
