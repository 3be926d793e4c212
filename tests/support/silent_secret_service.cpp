#include "silent_secret_service.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace quorvel::test {
namespace {

std::atomic<int> swallowed{0};

// Runs on GDBus's worker thread: method calls to this connection vanish unanswered.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    ++swallowed;
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

SilentSecretService::SilentSecretService(KeyringBounds bounds) {
  // A session bus that starts no service on demand: the desktop's services (the portals,
  // the keyring's own daemon) would be activated on it and wait on the silent keyring in
  // turn, holding up GTK's start by the bus's 25 s call time-out, which is not what the
  // tests are about.
  const auto config = dir_.path() / "bus.conf";
  write_text(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  auto bus = Process::spawn("dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
                            {Stdio::Null, Stdio::Pipe, Stdio::Null});
  if (!bus) throw std::runtime_error("dbus-daemon: " + bus.error());
  bus_.emplace(std::move(*bus));
  const int out = bus_->take_stdout();
  std::string address;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out);
  if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");

  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  // The reply to RequestName passes the filter (only calls are swallowed).
  filter_ = g_dbus_connection_add_filter(connection_, swallow_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) throw std::runtime_error("org.freedesktop.secrets not owned");
  env_ = std::make_unique<ScopedEnv>(
      std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
          {"DBUS_SESSION_BUS_ADDRESS", address},
          {kKeyringReadTimeoutVariable, std::to_string(bounds.read.count())},
          {kKeyringWriteTimeoutVariable, std::to_string(bounds.write.count())}});
}

SilentSecretService::~SilentSecretService() {
  secret_service_disconnect();
  env_.reset();
  if (connection_ != nullptr) {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (bus_) {
    (void)bus_->kill();
    (void)bus_->wait();
  }
}

int SilentSecretService::calls() const { return swallowed.load(); }

}  // namespace quorvel::test
