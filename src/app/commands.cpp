/*
 * Turns a named request from the page into a handler call and exactly one reply. A request is
 * looked up in a constant table and its arguments are checked before any handler runs; then the
 * handler runs on the calling thread or on a task of the runtime, depending on its table entry.
 * The ordered entry point puts that whole step on the runtime's queue, so lookup and argument
 * errors are also answered in turn. Refusal at quit can happen at both levels, when queuing and
 * when starting a task.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/link_check.h"
#include "bridge/supervisor.h"
#include "dashboard/instance_control.h"
#include "report/report_export.h"

namespace quorvel {
namespace {

CommandResult cmd_get_config(App& app, const Json&, StopToken) {
  return config_to_json(config_for_page(app));
}

// args.at would throw on a missing `cfg`; that case is turned away before any handler runs.
CommandResult cmd_save_config(App& app, const Json& args, StopToken) {
  // Arguments were decoded by `decode_arguments` before this runs.
  auto cfg = config_from_json(args.at("cfg"), ConfigSource::Argument);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto saved = save_config(app, *cfg); !saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

CommandResult cmd_start_bridge(App& app, const Json&, StopToken) { return start_bridge(app); }
CommandResult cmd_stop_bridge(App& app, const Json&, StopToken) { return stop_bridge(app); }
CommandResult cmd_start_vastai(App& app, const Json&, StopToken stop) {
  return start_vastai(app, stop);
}
CommandResult cmd_stop_vastai(App& app, const Json&, StopToken stop) {
  return stop_vastai(app, stop);
}
CommandResult cmd_export_report(App& app, const Json&, StopToken stop) {
  return export_report(app, stop);
}
CommandResult cmd_check_links(App& app, const Json&, StopToken stop) { return check_links(app, stop); }

// The size is fixed by hand. With fewer entries than the size, the rest would be empty commands
// with a null handler; with more, it does not compile.
constexpr std::array<Command, 8> kCommands{{
    {"get_config", Runs::Sync, cmd_get_config},
    {"save_config", Runs::Sync, cmd_save_config},
    {"start_bridge", Runs::Sync, cmd_start_bridge},
    {"stop_bridge", Runs::Sync, cmd_stop_bridge},
    {"start_vastai", Runs::Task, cmd_start_vastai},
    {"stop_vastai", Runs::Task, cmd_stop_vastai},
    {"export_report", Runs::Task, cmd_export_report},
    {"check_links", Runs::Task, cmd_check_links},
}};

// The shell's own argument check: an object of named arguments, and for
// `save_config` a `cfg` that passes the settings reading rules.
std::expected<void, std::string> decode_arguments(const Command& command, const Json& args) {
  // Null passes as "no arguments". For save_config it is then answered as a missing `cfg`.
  if (!args.is_object() && !args.is_null()) {
    return std::unexpected(
        fmt::format("Ungültige Argumente für Befehl `{}`: kein JSON-Objekt", command.name));
  }
  if (command.name == "save_config") {
    if (!args.is_object() || !args.contains("cfg")) {
      return std::unexpected("Ungültiges Argument `cfg` für Befehl `save_config`: fehlt");
    }
    // Decoded here only to be judged; the handler decodes it again for its own use.
    if (auto cfg = config_from_json(args.at("cfg"), ConfigSource::Argument); !cfg) {
      return std::unexpected(
          fmt::format("Ungültiges Argument `cfg` für Befehl `save_config`: {}", cfg.error()));
    }
  }
  return {};
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

void dispatch(App& app, std::string_view name, const Json& args,
              std::function<void(CommandResult)> reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(std::unexpected(fmt::format("Befehl `{}` nicht gefunden", name)));
    return;
  }
  if (auto decoded = decode_arguments(*command, args); !decoded) {
    reply(std::unexpected(decoded.error()));
    return;
  }
  if (command->runs == Runs::Sync) {
    reply(command->handler(app, args, StopToken{}));
    return;
  }
  // Shared because a refused spawn must still be answered: a reply moved into the task's closure
  // would be lost with it.
  auto shared_reply = std::make_shared<std::function<void(CommandResult)>>(std::move(reply));
  // args is copied since the caller's object may be gone when the task runs. command may stay a
  // pointer, as the table lives as long as the program.
  const bool started = app.runtime().spawn([&app, command, args, shared_reply](StopToken stop) {
    (*shared_reply)(command->handler(app, args, stop));
  });
  if (!started) (*shared_reply)(refused_at_quit(name));
}

void dispatch_in_order(App& app, std::string name, Json args, std::function<void(CommandResult)> reply) {
  // Both the work and the refusal may answer; exactly one of them runs.
  auto shared_reply = std::make_shared<std::function<void(CommandResult)>>(std::move(reply));
  // Both closures hold their own copy of the name, because either may run long after this function
  // has returned.
  app.runtime().enqueue(
      [&app, name, args = std::move(args), shared_reply] {
        dispatch(app, name, args, std::move(*shared_reply));
      },
      [name, shared_reply] { (*shared_reply)(refused_at_quit(name)); });
}

}  // namespace quorvel
