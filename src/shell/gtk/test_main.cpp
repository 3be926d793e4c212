// quorvel-bridge-testable: the real application with a control channel on stdin, for
// the window tests only (never installed). One JSON request per line:
//   {"id":1,"eval":"return document.title"}      function body run in the page (awaited)
//   {"id":2,"snapshot":"/tmp/a.png"}              the web view's visible area as PNG
//   {"id":3,"emit_log":["info","text"]}           a log line emitted by the core from a worker thread
//   {"id":4,"quit":true}
// Answers: {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":"…"}; {"ready":true} once
// the window exists.
// With QUORVEL_TESTABLE_HOLD_LAUNCH set in its environment, the launch stops between
// taking the quit lock and registering on the bus: it writes {"locked":true} and goes
// on once a line arrives on stdin.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/events.h"
#include "platform/json.h"
#include "platform/standard_streams.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using quorvel::Json;

void print_line(const Json& line) {
  std::string text = quorvel::dump_compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void answer(const Json& id, bool ok, const Json& value) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = ok;
  line[ok ? "value" : "error"] = value;
  print_line(line);
}

struct Control {
  quorvel::WindowHost* host = nullptr;
  GDataInputStream* input = nullptr;
};

void read_next(Control* control);

void handle(Control* control, const std::string& text) {
  auto request = quorvel::parse_json_strict(text);
  if (!request || !request->is_object()) {
    answer(nullptr, false, "bad request");
    return;
  }
  Json id = request->value("id", Json(nullptr));
  quorvel::WindowHost& host = *control->host;
  if (request->contains("eval")) {
    host.evaluate((*request)["eval"].get<std::string>(), [id](bool ok, std::string result) {
      if (!ok) return answer(id, false, result);
      auto parsed = quorvel::parse_json_lenient(result);
      answer(id, true, parsed ? *parsed : Json(result));
    });
  } else if (request->contains("snapshot")) {
    host.snapshot((*request)["snapshot"].get<std::string>(),
                  [id](bool ok, std::string result) { answer(id, ok, result); });
  } else if (request->contains("emit_log")) {
    const Json args = (*request)["emit_log"];
    quorvel::App& app = host.app();
    std::thread([&app, level = args.at(0).get<std::string>(), msg = args.at(1).get<std::string>()] {
      quorvel::emit_log(app, level, msg);
    }).join();
    answer(id, true, nullptr);
  } else if (request->contains("quit")) {
    answer(id, true, nullptr);
    host.quit();
  } else {
    answer(id, false, "unknown request");
  }
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* control = static_cast<Control*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line == nullptr) {
    control->host->quit();  // end of input ends the application
    return;
  }
  handle(control, line);
  g_free(line);
  read_next(control);
}

void read_next(Control* control) {
  g_data_input_stream_read_line_async(control->input, G_PRIORITY_DEFAULT, nullptr, on_line, control);
}

}  // namespace

int main() {
  (void)quorvel::open_standard_streams();  // as the application's main does
  static Control control;
  std::function<void()> hold_launch;
  if (std::getenv("QUORVEL_TESTABLE_HOLD_LAUNCH") != nullptr) {
    hold_launch = [] {
      print_line(Json{{"locked", true}});
      for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) {
      }
    };
  }
  return quorvel::run_gtk_application(
      [](quorvel::WindowHost& host) {
        control.host = &host;
        control.input = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
        print_line(Json{{"ready", true}});
        read_next(&control);
      },
      hold_launch);
}
