#include "private_keyring.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel::test {
namespace fs = std::filesystem;

namespace {

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

namespace {

// One call on a connection of its own (libsecret's shared one may belong to an earlier
// bus); throws with `what` on failure.
GVariant* call_on_bus(const std::string& address, const char* name, const char* path, const char* interface,
                      const char* method, GVariant* args, const char* what) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(what) + ": " + message);
  }
  GVariant* result = g_dbus_connection_call_sync(connection, name, path, interface, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(connection);
  if (result == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(what) + ": " + message);
  }
  return result;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  // On a busy machine the daemon now and then comes up with its new login keyring
  // locked, and no later --unlock opens it: start afresh then, a few times at most.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(attempt)) return;
    stop();
  }
  throw std::runtime_error("gnome-keyring-daemon: the login keyring stays locked");
}

bool PrivateKeyring::start(int attempt) {
  // Fresh directories for each attempt: the daemon of a failed one leaves only once it
  // notices its bus is gone, and until then still writes and removes files in its own.
  const fs::path run = dir_.path() / ("run" + std::to_string(attempt));
  const fs::path data = dir_.path() / ("data" + std::to_string(attempt));
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(data);

  auto bus = Process::spawn("dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                            {Stdio::Null, Stdio::Pipe, Stdio::Null});
  if (!bus) throw std::runtime_error("dbus-daemon: " + bus.error());
  bus_.emplace(std::move(*bus));
  int out = bus_->take_stdout();
  address_ = read_line(out);
  ::close(out);
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");

  env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
      {"DBUS_SESSION_BUS_ADDRESS", address_},
      {"XDG_RUNTIME_DIR", run.string()},
      {"XDG_DATA_HOME", data.string()},
  });

  // --unlock reads the login password from stdin, creates the login keyring (the
  // default collection) unlocked, and returns once the daemon serves the bus.
  auto keyring = Process::spawn("gnome-keyring-daemon", {"--unlock", "--components=secrets"},
                                {Stdio::Pipe, Stdio::Null, Stdio::Null});
  if (!keyring) throw std::runtime_error("gnome-keyring-daemon: " + keyring.error());
  int in = keyring->take_stdin();
  (void)::write(in, "test", 4);
  ::close(in);
  (void)keyring->wait();
  // On a loaded machine the collection may not be served yet when --unlock returns:
  // wait for it a little before calling this attempt a failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::optional<bool> locked;
  while (!(locked = login_collection_locked()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return locked == false;
}

std::optional<bool> PrivateKeyring::login_collection_locked() const {
  try {
    GVariant* result = call_on_bus(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                                   "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "Locked");
    GVariant* value = nullptr;
    g_variant_get(result, "(v)", &value);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(result);
    return locked;
  } catch (const std::runtime_error&) {
    return std::nullopt;  // not there yet
  }
}

PrivateKeyring::~PrivateKeyring() { stop(); }

void PrivateKeyring::stop() {
  // libsecret keeps one shared connection per process; the next keyring is on another bus.
  secret_service_disconnect();
  env_.reset();
  // The keyring daemon leaves when its bus goes away.
  if (bus_) {
    (void)bus_->kill();
    (void)bus_->wait();
    bus_.reset();
  }
}

void PrivateKeyring::lock_default_collection() {
  g_variant_unref(call_on_bus(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/aliases/default'],)"),
                              "Lock"));
}

PrivateKeyring::Freeze::Freeze(int pid) : pid_(pid) {
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP to the keyring failed");
}

PrivateKeyring::Freeze::~Freeze() { (void)::kill(pid_, SIGCONT); }

PrivateKeyring::Freeze PrivateKeyring::freeze() {
  GVariant* result = call_on_bus(address_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                 "keyring process");
  guint32 pid = 0;
  g_variant_get(result, "(u)", &pid);
  g_variant_unref(result);
  return Freeze(static_cast<int>(pid));
}

}  // namespace quorvel::test
