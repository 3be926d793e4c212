// floor-window: the least a GTK 4 window with one WebKitGTK web view can cost, with the
// same GTK and web-view settings as the application (shell/gtk/view_settings) and a
// two-line page. The footprint bench measures it beside the application.
//
//   floor-window [--webkit-defaults]     the second: none of the application's settings
//
// It speaks the same JSON lines on stdin/stdout as the application's test build, so
// the bench drives both alike: {"ready":true} once the window exists, then
//   {"id":1,"eval":"return document.title"}   a function body run in the page
//   {"id":2,"quit":true}
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk/view_settings.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kPage =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\">"
    "<meta name=\"color-scheme\" content=\"light dark\"><title>Floor</title></head>"
    "<body style=\"font-family: system-ui, sans-serif\"><h1>Quorvel Bridge</h1>"
    "<p>Bridge verbinden</p></body></html>";

struct Floor {
  GtkApplication* app = nullptr;
  WebKitWebView* view = nullptr;
  GDataInputStream* input = nullptr;
  bool defaults = false;
};

void print_line(const Json& line) {
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void answer(const Json& id, bool ok, const Json& value) {
  print_line(Json{{"id", id}, {"ok", ok}, {ok ? "value" : "error", value}});
}

void read_next(Floor* floor);

void handle(Floor* floor, const std::string& text) {
  const Json request = Json::parse(text, nullptr, false);
  if (!request.is_object()) return answer(nullptr, false, "bad request");
  const Json id = request.value("id", Json(nullptr));
  if (request.contains("eval") && request["eval"].is_string()) {
    const std::string body = request["eval"].get<std::string>();
    webkit_web_view_call_async_javascript_function(
        floor->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          Json* id = static_cast<Json*>(user);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            answer(*id, false, error ? error->message : "evaluate failed");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            answer(*id, true, Json::parse(json ? json : "null", nullptr, false));
            g_free(json);
            g_object_unref(value);
          }
          delete id;
        },
        new Json(id));
  } else if (request.contains("quit")) {
    answer(id, true, nullptr);
    g_application_quit(G_APPLICATION(floor->app));
  } else {
    answer(id, false, "unknown request");
  }
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line == nullptr) {
    g_application_quit(G_APPLICATION(floor->app));
    return;
  }
  handle(floor, line);
  g_free(line);
  read_next(floor);
}

void read_next(Floor* floor) {
  g_data_input_stream_read_line_async(floor->input, G_PRIORITY_DEFAULT, nullptr, on_line, floor);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (!floor->defaults) quorvel::apply_context_settings(context);
  floor->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (!floor->defaults) quorvel::apply_view_settings(floor->view);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(floor->view));
  webkit_web_view_load_html(floor->view, kPage, "app://localhost/");
  gtk_window_present(GTK_WINDOW(window));
  floor->input = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
  print_line(Json{{"ready", true}});
  read_next(floor);
}

}  // namespace

int main(int argc, char** argv) {
  static Floor floor;
  floor.defaults = argc > 1 && std::strcmp(argv[1], "--webkit-defaults") == 0;
  if (!floor.defaults) quorvel::apply_renderer_choice();
  floor.app = gtk_application_new("com.quorvel.BridgeFloor", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(floor.app, "activate", G_CALLBACK(on_activate), &floor);
  const int status = g_application_run(G_APPLICATION(floor.app), 0, nullptr);
  g_object_unref(floor.app);
  return status;
}
