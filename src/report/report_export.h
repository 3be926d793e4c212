#pragma once
#include <stop_token>

#include "core/app.h"

namespace quorvel {

// Reads the pipeline, writes the Markdown report to the Desktop, copies it to the
// clipboard and answers the file's path.
CommandResult export_report(App& app, std::stop_token stop);

}  // namespace quorvel
