#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/app.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/credentials.h"
#include "platform/paths.h"
#include "shell/bridge_script.h"
#include "shell/event_replay.h"
#include "shell/page_assets.h"
#include "shell/gtk/quit_lock.h"
#include "shell/gtk/view_settings.h"

namespace quorvel {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kWindowLabel = "main";
constexpr const char* kTitle = "Quorvel Bridge";

// Work handed to the GTK main thread, run strictly in the order it was posted, from
// whichever thread: events and command replies share this queue, so the page sees a
// task's log lines before that task's reply. The work runs only from the main loop
// (an idle source, never g_main_context_invoke, which runs it on the posting thread
// once nobody owns the context). After `close`, at the end of the main loop, work
// posted is dropped: no GTK or WebKit call is made any more.
class MainQueue {
 public:
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(work));
    if (source_ != nullptr) return;
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &MainQueue::drain, this, nullptr);
    g_source_attach(source_, g_main_context_default());
  }

  // Main thread, once the main loop has ended.
  void close() {
    std::deque<std::function<void()>> dropped;
    GSource* source = nullptr;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      source = std::exchange(source_, nullptr);
    }
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(q->mutex_);
        if (q->closed_) return G_SOURCE_REMOVE;
        if (q->items_.empty()) {
          g_source_unref(std::exchange(q->source_, nullptr));
          return G_SOURCE_REMOVE;
        }
        work = std::move(q->items_.front());
        q->items_.pop_front();
      }
      work();
    }
  }
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  GSource* source_ = nullptr;  // attached while items wait
  bool closed_ = false;
};

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

// URLs the opener may hand to the system: web, mail and telephone links only.
bool opener_allows(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The CORS allow-list pattern of a base URL's host, empty when unusable. WebKit's
// patterns ("scheme://host/path") cannot name a port, so the whole host is allowed.
std::string origin_pattern(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  std::string result;
  if ((scheme == "http" || scheme == "https") && host != nullptr && *host != '\0') {
    result = scheme + "://" + host + "/*";
  }
  g_uri_unref(uri);
  return result;
}

class GtkShell;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkShell final : public Shell, public WindowHost {
 public:
  GtkShell(std::function<void(WindowHost&)> on_window, std::function<void()> before_registering)
      : on_window_(std::move(on_window)), before_registering_(std::move(before_registering)) {}

  // Shell
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      queue_.post([this, event = std::string(event), payload = dump_compact(payload)] { deliver(event, payload); });
    } catch (...) {
      // An event that cannot be serialised is dropped; the caller goes on.
    }
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return app_config_dir_for_user();
  }
  // Through GLib's notification API: the desktop's portal or notification service
  // shows it, also when the window is hidden or has no focus. One id for both alerts
  // of the stream, so "wieder da" replaces "unterbrochen" in the desktop's list.
  void notify(std::string_view title, std::string_view body) noexcept override {
    try {
      queue_.post([this, title = std::string(title), body = std::string(body)] {
        if (quitting_ || gtk_app_ == nullptr) return;
        GNotification* notification = g_notification_new(title.c_str());
        g_notification_set_body(notification, body.c_str());
        // An interruption stays on screen until the operator dismisses it.
        g_notification_set_priority(notification, title.starts_with("Stream unterbrochen")
                                                      ? G_NOTIFICATION_PRIORITY_URGENT
                                                      : G_NOTIFICATION_PRIORITY_NORMAL);
        g_application_send_notification(G_APPLICATION(gtk_app_), "stream", notification);
        g_object_unref(notification);
      });
    } catch (...) {
    }
  }
  // X11 has the urgency hint (the task bar flashes the window until it is activated);
  // Wayland has nothing a client may raise uninvited, so there the notification alone
  // speaks.
  void request_attention() noexcept override {
    try {
      queue_.post([this] {
        if (quitting_ || main_.window == nullptr) return;
        if (gtk_window_is_active(GTK_WINDOW(main_.window))) return;
        set_urgency(true);
      });
    } catch (...) {
    }
  }

  // WindowHost
  void evaluate(std::string script, std::function<void(bool, std::string)> done) override {
    // A function body; a returned Promise is awaited.
    if (main_.view == nullptr) return done(false, "kein Fenster");
    auto* data = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        main_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          std::unique_ptr<std::function<void(bool, std::string)>> cb(
              static_cast<std::function<void(bool, std::string)>*>(user));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*cb)(false, error ? error->message : "evaluate failed");
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*cb)(true, json ? json : "null");
          g_free(json);
          g_object_unref(value);
        },
        data);
  }
  void snapshot(std::string path, std::function<void(bool, std::string)> done) override {
    struct Pending {
      std::string path;
      std::function<void(bool, std::string)> done;
    };
    if (main_.view == nullptr) return done(false, "kein Fenster");
    webkit_web_view_get_snapshot(
        main_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(user));
          GError* error = nullptr;
          GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (texture == nullptr) {
            p->done(false, error ? error->message : "snapshot failed");
            if (error) g_error_free(error);
            return;
          }
          const bool saved = gdk_texture_save_to_png(texture, p->path.c_str());
          g_object_unref(texture);
          p->done(saved, saved ? p->path : "PNG konnte nicht geschrieben werden");
        },
        new Pending{std::move(path), std::move(done)});
  }
  App& app() override { return *app_; }

  // The one quit path: the close button, the quit signals and every Quit of the menu
  // or the keyboard come here. The window goes at once; once this instance holds the
  // quit lock the main loop ends, and `run` stops the bridge, then the RTMP server,
  // then waits for the lane. A second request while quitting changes nothing.
  void quit() override {
    if (!begin_quit()) return;
    end_loop_once_locked(this);
  }

  int run() {
    // The name the desktop shows with the application's notifications.
    g_set_application_name(kTitle);
    gtk_app_ = gtk_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_activate();
                     }),
                     this);
    // An instance still quitting keeps port 1935 until its end: wait for that before
    // taking the application's name on the bus, and keep a quit that begins meanwhile
    // waiting until the name is ours or we have found the running instance (see
    // quit_lock.h). Let go before the activation, which may call that instance.
    quit_lock_.begin_launch();
    if (before_registering_) before_registering_();
    GError* error = nullptr;
    const bool registered = g_application_register(G_APPLICATION(gtk_app_), nullptr, &error);
    quit_lock_.end_launch();
    if (!registered) {
      std::fprintf(stderr, "Anmeldung am Sitzungsbus fehlgeschlagen: %s\n", error ? error->message : "?");
      if (error) g_error_free(error);
      g_object_unref(gtk_app_);
      return 1;
    }
    // No command-line options of our own: GLib sees no arguments. Registered already,
    // it goes on to the activation.
    const int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
    // The main loop has ended (also when it ended without `quit`): from here on no
    // GTK or WebKit call but hiding the window, from any thread.
    if (app_) {
      begin_quit();
      quit_lock_.hold();  // no launch can ask this loop anything now
    }
    queue_.close();
    // The quit signals' sources stay until the process ends: removing them would put
    // back the default action, and a second Ctrl-C would end the process halfway
    // through the quit. Caught now, such a signal is never dispatched.
    if (app_) shutdown(*app_);
    g_object_unref(gtk_app_);
    return status;
  }

 private:
  void on_startup() {
    if (!app_config_dir()) {
      std::fputs("app_config_dir nicht verfügbar\n", stderr);
      std::exit(1);
    }
    credentials_ = make_platform_credential_store(kAppIdentifier);
    app_ = std::make_unique<App>(*this, *credentials_);
    app_->keep_interruptions();
    // The keyring may take seconds to answer: the set-up runs on the ordered lane,
    // ahead of every command, while the window comes up. Its log lines wait in the
    // replay for the page.
    app_->runtime().enqueue([this] {
      setup(*app_);
      queue_.post([this] {
        settings_loaded_ = true;
        update_cors_allowlist();
      });
    });
    // Logout, `kill`, Ctrl-C in a terminal and a closed terminal all take the quit
    // path on the main thread, like the close button.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(signal, &GtkShell::on_quit_signal, this);
    }
    // The desktop's keys, as the Mac's menu has them: Ctrl+Q quits, Ctrl+W closes the
    // window like its close button. Application shortcuts run before the web view sees
    // the key.
    static const GActionEntry quit_action[] = {
        {"quit", +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkShell*>(self)->quit(); }, nullptr,
         nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(gtk_app_), quit_action, 1, this);
    static const char* const quit_keys[] = {"<Control>q", nullptr};
    static const char* const close_keys[] = {"<Control>w", nullptr};
    gtk_application_set_accels_for_action(gtk_app_, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(gtk_app_, "window.close", close_keys);
    // Cosmetic, and GTK gives windows that already exist a new default icon: after
    // the first frame, not in the way of it (8–13 ms on this machine's start-up).
    g_idle_add_once([](gpointer self) { static_cast<GtkShell*>(self)->install_window_icon(); }, this);
  }

  // The first steps of a quit, on the main thread; false when it has begun before.
  bool begin_quit() {
    if (quitting_) return false;
    quitting_ = true;
    if (main_.window != nullptr) {
      gtk_widget_set_visible(main_.window, FALSE);
      // The main loop may not run again: the window goes now, not at its next frame.
      gdk_display_flush(gtk_widget_get_display(main_.window));
    }
    return true;
  }

  // The quit lock, taken without blocking the main loop: a launch holds its shared side
  // while it registers on the bus, and registering beside this instance asks this loop
  // for its actions. Meanwhile the loop goes on serving; the lock is free within
  // moments, and then the loop ends.
  static gboolean end_loop_once_locked(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->quit_lock_.try_hold()) {
      if (!shell->lock_retry_) shell->lock_retry_ = g_timeout_add(5, &GtkShell::end_loop_once_locked, self);
      return G_SOURCE_CONTINUE;
    }
    shell->lock_retry_ = 0;
    g_application_quit(G_APPLICATION(shell->gtk_app_));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_quit_signal(gpointer self) {
    static_cast<GtkShell*>(self)->quit();
    return G_SOURCE_CONTINUE;
  }

  void on_activate() {
    // A launch that found this instance quitting (see quit_lock.h): the window stays gone.
    if (quitting_) return;
    if (main_.window != nullptr) {
      gtk_window_present(GTK_WINDOW(main_.window));
      return;
    }
    create_main_window();
    if (on_window_) on_window_(*this);
  }

  // GTK 4 takes window icons from the icon theme only, so the embedded pixels are
  // written once as a PNG into the cache directory and that folder is searched.
  void install_window_icon() {
    auto pixels = window_icon_rgba();
    GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
    GdkTexture* texture = gdk_memory_texture_new(32, 32, GDK_MEMORY_R8G8B8A8, bytes, 32 * 4);
    g_bytes_unref(bytes);
    std::string dir = std::string(g_get_user_cache_dir()) + "/" + kAppIdentifier + "/icons";
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::string file = dir + "/" + kAppIdentifier + ".png";
    if (gdk_texture_save_to_png(texture, file.c_str())) {
      if (GdkDisplay* display = gdk_display_get_default()) {
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), dir.c_str());
      }
      gtk_window_set_default_icon_name(kAppIdentifier);
    }
    g_object_unref(texture);
  }

  void create_main_window() {
    WebKitWebContext* context = webkit_web_context_get_default();
    if (!scheme_registered_) {
      webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serve, this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
      apply_context_settings(context);
      scheme_registered_ = true;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(&GtkShell::on_message), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    apply_view_settings(view);

    GtkWidget* window = gtk_application_window_new(gtk_app_);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);
    gtk_widget_set_size_request(window, 480, 560);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));

    main_ = Window{kWindowLabel, window, view};
    // The close button takes the quit path; the window is then destroyed as usual.
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->quit();
                       return FALSE;
                     }),
                     this);
    // The view dies with the window (close button): nothing may reach it afterwards.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->main_ = Window{};
                       shell->page_ready_ = false;
                     }),
                     this);
    // The operator has looked: the urgency hint has done its job.
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                       if (gtk_window_is_active(GTK_WINDOW(w))) static_cast<GtkShell*>(self)->set_urgency(false);
                     }),
                     this);
    update_cors_allowlist();
    webkit_web_view_load_uri(view, "app://localhost/index.html");
    gtk_window_present(GTK_WINDOW(window));
  }

  // Main thread.
  void set_urgency(bool urgent) {
#ifdef GDK_WINDOWING_X11
    GdkSurface* surface = main_.window ? gtk_native_get_surface(GTK_NATIVE(main_.window)) : nullptr;
    // GTK 4.18 (Debian 13) deprecates the X11 backend's whole API, this call with it, and
    // offers no other way to the urgency hint; the call still works there.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (surface != nullptr && GDK_IS_X11_SURFACE(surface)) gdk_x11_surface_set_urgency_hint(surface, urgent);
    G_GNUC_END_IGNORE_DEPRECATIONS
#else
    (void)urgent;
#endif
  }

  // The page may read the configured pipeline service (and the built-in default)
  // across origins even when that service sends no CORS header; nothing else.
  void update_cors_allowlist() {
    if (main_.view == nullptr || !app_ || !settings_loaded_) return;
    std::vector<std::string> patterns;
    for (const std::string& url : {app_->state().config.copy().pipeline_url, default_pipeline_url()}) {
      std::string p = origin_pattern(url);
      if (!p.empty() && std::find(patterns.begin(), patterns.end(), p) == patterns.end()) {
        patterns.push_back(p);
      }
    }
    std::vector<const char*> list;
    for (auto& p : patterns) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(main_.view, list.data());
  }

  // Main thread. Every event is kept for the replay; a page that is still loading
  // gets it with the replay once it has loaded.
  void deliver(const std::string& event, const std::string& payload) {
    replay_.record(event, payload);
    if (!page_ready_ || !showing_own_page()) return;
    // One function body for every event (kDispatchFunction), compiled once. It goes the
    // same way to the web process as the replay's script, so the order holds.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(main_.view, kDispatchFunction, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // Only the window labelled "main", and only while it shows our own page.
  bool showing_own_page() const {
    return main_.view != nullptr && main_.label == kWindowLabel && is_own_page(webkit_web_view_get_uri(main_.view));
  }

  // The replay after a load: one script, run once per page.
  void run_in_page(const std::string& script) {
    if (script.empty() || !showing_own_page()) return;
    webkit_web_view_evaluate_javascript(main_.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A page that has loaded (the first one or a reload) first gets the replay, then
  // the events that follow; until then events only go into the replay.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (load_event == WEBKIT_LOAD_STARTED) {
      self->page_ready_ = false;
    } else if (load_event == WEBKIT_LOAD_FINISHED) {
      self->run_in_page(self->replay_.script());
      self->page_ready_ = true;
    }
  }

  // The page has no use for "Reload" (nor for going back and forth): those entries
  // leave WebKit's context menu.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    for (guint i = webkit_context_menu_get_n_items(menu); i > 0; --i) {
      WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i - 1);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
  }

  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    (void)self_ptr;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool own_host = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
    if (uri) g_uri_unref(uri);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file =
        own_host ? find_page_file(embedded_page_files(), raw_path && *raw_path ? raw_path : "/") : nullptr;
    std::optional<std::string> body;
    if (file != nullptr) {
      if (auto plain = decompress(*file)) body = std::move(*plain);
    }
    if (!body) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht gefunden");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    JSCContext* context = jsc_value_get_context(value);
    auto answer = [reply, context](const Json& line) {
      std::string text = dump_compact(line);
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    };
    // Commands serve only our own page in the main window: a foreign page that got
    // into the view can never read the settings (and their secrets) through them.
    if (self->main_.view == nullptr || !is_own_page(webkit_web_view_get_uri(self->main_.view))) {
      answer(Json{{"ok", false}, {"error", "Befehle nur für die eigene Seite"}});
      return TRUE;
    }
    std::expected<Json, std::string> request = std::unexpected(std::string("keine Zeichenkette"));
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      request = parse_json_strict(text);
      g_free(text);
    }
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      answer(Json{{"ok", false},
                  {"error", "Ungültige Anfrage: " + (request ? std::string("`cmd` fehlt") : request.error())}});
      return TRUE;
    }
    const std::string name = (*request)["cmd"].get<std::string>();
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto on_result = [self, reply, context, name, answer](CommandResult result) {
      Json line = Json::object();
      line["ok"] = result.has_value();
      if (result) {
        line["value"] = *result;
      } else {
        line["error"] = result.error();
      }
      // A reply after the main loop has ended is dropped with its references: the
      // page is gone by then.
      self->queue_.post([self, reply, context, line = std::move(line), name, answer] {
        answer(line);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        if (name == "save_config" && line["ok"] == true) self->update_cors_allowlist();
      });
    };
    // Off the main thread, in the order the page sent them: a command that waits on
    // the keyring never freezes the window.
    dispatch_in_order(*self->app_, name, std::move(args), std::move(on_result));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) return FALSE;
    // Never navigate away from the application's own page: allowed links go to the
    // system's default application, everything else is dropped.
    if (uri != nullptr && opener_allows(uri) && webkit_navigation_action_is_user_gesture(action)) {
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  std::function<void(WindowHost&)> on_window_;
  std::function<void()> before_registering_;
  GtkApplication* gtk_app_ = nullptr;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<App> app_;
  MainQueue queue_;
  Window main_;
  EventReplay replay_;
  QuitLock quit_lock_;
  guint lock_retry_ = 0;  // the source that tries the quit lock again
  bool quitting_ = false;
  bool page_ready_ = false;
  bool settings_loaded_ = false;
  bool scheme_registered_ = false;
};

}  // namespace

int run_gtk_application(std::function<void(WindowHost&)> on_window, std::function<void()> before_registering) {
  apply_renderer_choice();
  GtkShell shell(std::move(on_window), std::move(before_registering));
  return shell.run();
}

}  // namespace quorvel
