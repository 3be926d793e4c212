// quorvel-headless: the core without a window, for tests. One JSON request per line
// on stdin ({"id":1,"cmd":"get_config","args":{}}); replies and events as JSON lines
// on stdout. It runs the same set-up step and command table as the application.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/app.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/paths.h"

namespace {

using quorvel::Json;

class LineWriter {
 public:
  void write(const Json& line) {
    std::string text = quorvel::dump_compact(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class HeadlessShell final : public quorvel::Shell {
 public:
  explicit HeadlessShell(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      Json line = Json::object();
      line["event"] = event;
      line["payload"] = payload;
      out_.write(line);
    } catch (...) {
      // Delivery failures are dropped, as in the window shells.
    }
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return quorvel::app_config_dir_for_user();
  }

 private:
  LineWriter& out_;
};

Json reply_line(const Json& id, const quorvel::CommandResult& result) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = result.has_value();
  if (result) {
    line["value"] = *result;
  } else {
    line["error"] = result.error();
  }
  return line;
}

int usage() {
  std::fputs("usage: quorvel-headless [--tick-ms N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds tick = quorvel::App::kDefaultTick;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tick-ms" && i + 1 < argc) {
      std::string_view value = argv[++i];
      long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return usage();
      tick = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }

  LineWriter out;
  HeadlessShell shell(out);
  if (!shell.app_config_dir()) {
    std::fputs("app_config_dir nicht verfügbar\n", stderr);
    return 1;
  }
  auto credentials = quorvel::make_platform_credential_store(quorvel::kAppIdentifier);
  quorvel::App app(shell, *credentials, tick);
  quorvel::setup(app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = quorvel::parse_json_strict(line);
    Json id = nullptr;
    // The id of a request refused for a repeated key is still worth answering to.
    if (auto lenient = request ? request : quorvel::parse_json_lenient(line);
        lenient && lenient->is_object()) {
      if (auto it = lenient->find("id"); it != lenient->end()) id = *it;
    }
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      out.write(reply_line(id, std::unexpected(std::string("Ungültige Anfrage: ") +
                                               (request ? "`cmd` fehlt" : request.error()))));
      continue;
    }
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    quorvel::dispatch(app, (*request)["cmd"].get<std::string>(), args,
                      [&out, id](quorvel::CommandResult result) { out.write(reply_line(id, result)); });
  }
  quorvel::shutdown(app);
  return 0;
}
