#pragma once
#include <stop_token>

#include "core/app.h"

namespace quorvel {

CommandResult start_vastai(App& app, std::stop_token stop);
CommandResult stop_vastai(App& app, std::stop_token stop);

}  // namespace quorvel
