// quorvel-test-notifications: a desktop notification service (org.freedesktop.
// Notifications, the service GLib's GNotification talks to outside a sandbox when no
// org.gtk.Notifications runs) on the session bus of its environment, recording instead
// of showing. One JSON line on stdout per call: {"owned":true} once the name is ours,
// then {"notify":{"app_name","replaces_id","summary","body","urgency"}} for each
// notification and {"close":ID} for each withdrawal. Ends with its input (or a signal).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// The in arguments of Notify add up to (susssasa{sv}i), the tuple that on_call unpacks, so a
// change to one needs the same change in the other.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Writes one whole line and flushes it. Stdout to a pipe is fully buffered, so without the flush a
// waiting test would not see the line in time.
void line(const nlohmann::json& j) {
  const std::string text = j.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Starts at 1 because 0 in replaces_id means that nothing is replaced.
guint32 next_id = 1;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The strings fetched with & point into params and must not be freed or kept past the call.
    // The two containers fetched with @ are new references and are released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    // The value recorded when the hint is missing or not a byte, since the lookup then leaves the
    // variable alone.
    guchar urgency = 1;
    g_variant_lookup(hints, "urgency", "y", &urgency);
    line({{"notify",
           {{"app_name", app}, {"replaces_id", replaces}, {"summary", summary}, {"body", body}, {"urgency", urgency}}}});
    g_variant_unref(actions);
    g_variant_unref(hints);
    // A replacement keeps its ID and uses up no new one: two new notifications get 1 and 2, one
    // replacing 1 gets 1 again, and the next new one gets 3.
    const guint32 id = replaces != 0 ? replaces : next_id++;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    line({{"close", id}});
    // A null value stands for the empty tuple, as this method has no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // GetServerInformation is the one declared method left for this branch.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "quorvel", "1", "1.2"));
  }
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "kein Sitzungsbus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name taken
  // already finds the object behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // Without queueing, a name that already has an owner is reported as lost at once instead of
  // being waited for. The loop then ends and no "owned" line appears, which is how a test notices.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) { line({{"owned", true}}); },
      [](GDBusConnection*, const char*, gpointer l) {
        std::fputs("Name org.freedesktop.Notifications nicht erhalten\n", stderr);
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  // The end of stdin (the test let go) ends the service.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 [](GIOChannel* ch, GIOCondition, gpointer l) -> gboolean {
                   gchar buf[256];
                   gsize n = 0;
                   // Input carries no commands: bytes that arrive are dropped, and the end of
                   // input or an error ends the loop.
                   if (g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr) != G_IO_STATUS_NORMAL || n == 0) {
                     g_main_loop_quit(static_cast<GMainLoop*>(l));
                     return G_SOURCE_REMOVE;
                   }
                   return G_SOURCE_CONTINUE;
                 },
                 loop);
  // GLib runs this callback from the main loop and not inside the signal handler, so it may call
  // g_main_loop_quit.
  g_unix_signal_add(SIGTERM, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
  g_main_loop_run(loop);
  return 0;
}
