// floor-window: the least a GTK 4 window with one WebKitGTK web view can cost, with the
// same GTK and web-view settings as the application (shell/gtk/view_settings) and a
// two-line page. The footprint bench measures it beside the application.
//
//   floor-window [--webkit-defaults]     the second: none of the application's settings
//   floor-window --relay                 with the shells' fetch wrapper (shell/relay_script.h)
//                                        answered by shell/pipeline_relay, as the Mac window does
//
// Besides the wrapper, every floor has a plain script message handler "floorRelay":
// a posted URL is read the same way and handed back by calling the page's
// `window.__floorRelayDone(text)` (webkit_web_view_call_async_javascript_function), the
// other way back to the page. The footprint bench compares what one read costs each way.
//
// It speaks the same JSON lines on stdin/stdout as the application's test build, so
// the bench drives both alike: {"ready":true} once the window exists, then
//   {"id":1,"eval":"return document.title"}   a function body run in the page
//   {"id":2,"relay_bases":["http://127.0.0.1:8080"]}  origins the relay may read (none at start)
//   {"id":3,"quit":true}
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "shell/gtk/view_settings.h"
#include "shell/pipeline_relay.h"
#include "shell/relay_script.h"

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
  bool wrapper = false;
  std::vector<std::string> bases;  // main thread only
  quorvel::PipelineRelay* relay = nullptr;
};

// Runs `work` on the main thread (from a read's thread).
void on_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out(text);
  g_free(text);
  return out;
}

// The wrapper's handler: the answer goes back as the message's reply.
gboolean on_relay_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  floor->relay->read(message_text(value), floor->bases, [reply, context](quorvel::Json answer) {
    on_main([reply, context, text = quorvel::dump_compact(answer)] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

// The other way back: a fixed function of the page called with the answer.
void on_relay_call(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  floor->relay->read(message_text(value), floor->bases, [floor](quorvel::Json answer) {
    on_main([floor, text = quorvel::dump_compact(answer)] {
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(floor->view,
                                                     "if (window.__floorRelayDone) window.__floorRelayDone(text);", -1,
                                                     g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
    });
  });
}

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
  } else if (request.contains("relay_bases") && request["relay_bases"].is_array()) {
    floor->bases = request["relay_bases"].get<std::vector<std::string>>();
    answer(id, true, nullptr);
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
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (floor->wrapper) {
    WebKitUserScript* script = webkit_user_script_new(quorvel::kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvelPipeline", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quorvelPipeline",
                     G_CALLBACK(on_relay_with_reply), floor);
  }
  webkit_user_content_manager_register_script_message_handler(content, "floorRelay", nullptr);
  g_signal_connect(content, "script-message-received::floorRelay", G_CALLBACK(on_relay_call), floor);
  floor->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
  g_object_unref(content);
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
  floor.wrapper = argc > 1 && std::strcmp(argv[1], "--relay") == 0;
  if (!floor.defaults) quorvel::apply_renderer_choice();
  int status = 0;
  {
    quorvel::PipelineRelay relay;
    floor.relay = &relay;
    floor.app = gtk_application_new("com.quorvel.BridgeFloor", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(floor.app, "activate", G_CALLBACK(on_activate), &floor);
    status = g_application_run(G_APPLICATION(floor.app), 0, nullptr);
  }  // reads still running end here; what they post to the main loop is never run
  g_object_unref(floor.app);
  return status;
}
