#pragma once
// The commands the page may call, and how a shell runs one.
#include <functional>
#include <span>
#include "platform/stop.h"
#include <string_view>

#include "core/app.h"

namespace quorvel {

enum class Runs { Sync, Task };

struct Command {
  std::string_view name;
  Runs runs;
  // `stop` is signalled when the application quits (tasks only).
  CommandResult (*handler)(App& app, const Json& args, StopToken stop);
};

std::span<const Command> command_table();

// Exact, case-sensitive lookup; nullptr for a name that is not in the table.
const Command* find_command(std::string_view name);

// Runs one request from the page. An unknown name or undecodable arguments are
// answered with the shell's own error and nothing runs. Sync commands run and reply
// on the calling thread; task commands reply from their task's thread, or at once
// with `refused_at_quit` when the application is quitting.
void dispatch(App& app, std::string_view name, const Json& args,
              std::function<void(CommandResult)> reply);

// How every shell runs the page's requests: `dispatch` on the runtime's ordered lane,
// after the set-up and the requests sent before it, so the shell's thread never waits
// on the keyring and no command overtakes another. A request still waiting when the
// quit begins is answered with `refused_at_quit` instead of run.
void dispatch_in_order(App& app, std::string name, Json args, std::function<void(CommandResult)> reply);

}  // namespace quorvel
