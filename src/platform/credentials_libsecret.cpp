// Credential store on Linux: the Secret Service (gnome-keyring, KWallet) via libsecret.
// Every call is bounded: a keyring that shows a password prompt, or a bus that does
// not answer, must never hang the application. Cancelling libsecret is not enough for
// that (a cancelled prompt can leave its call waiting for good), so each call runs on
// a thread of its own and the caller stops waiting at the deadline.
#include "platform/credentials_libsecret.h"

#include <libsecret/secret.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace quorvel {
namespace {

// Used both when the caller's wait runs out and when a cancelled operation reports its own end, so
// the two give the same text.
constexpr const char* kTimedOut = "Zeitüberschreitung beim Schlüsselbund";

// The schema is static because a detached operation may still use it after its caller has gone.
// SECRET_SCHEMA_DONT_MATCH_NAME makes searches go by the attributes alone, so an item with the
// same service and account is found even if it was stored under another schema name. The null
// entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quorvel.bridge.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Runs `op` on a detached thread and waits at most `timeout` for its result. On time-out
// the operation is cancelled and left to finish (or hang) on its own; everything it
// touches lives in the shared state, so nothing dangles.
template <class T>
std::expected<T, std::string> run_bounded(std::chrono::milliseconds timeout,
                                          std::function<std::expected<T, std::string>(GCancellable*)> op) {
  // Owned jointly by the waiting caller and the thread; whichever lets go last releases the
  // cancellable.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<T, std::string>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~State() { g_object_unref(cancellable); }
  };
  auto state = std::make_shared<State>();
  std::thread([state, op = std::move(op)] {
    // Runs without the mutex held. If it held the mutex, the caller could not get it back at the
    // deadline and would hang along with the operation.
    auto result = op(state->cancellable);
    {
      // The result is set under the mutex, so the caller cannot check for it, miss the
      // notification and then sleep until the deadline.
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
    }
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The condition is checked once more at the deadline, so a result that arrives just in time is
  // still returned, and a spurious wake-up does not end the wait.
  if (!state->cv.wait_for(lock, timeout, [&] { return state->result.has_value(); })) {
    // Cancelling is only a request, and nobody waits for the thread afterwards. A write that timed
    // out may therefore still take effect, so this error does not tell whether the entry was
    // changed.
    g_cancellable_cancel(state->cancellable);
    return std::unexpected(std::string(kTimedOut));
  }
  return std::move(*state->result);
}

// Takes ownership of `error`, which must not be used afterwards; its message is copied before it
// is freed. Cancellation is checked first, so the user sees the time-out text and not the
// library's own message about a cancelled call. `fallback` covers a failure that came without a
// GError.
std::string take_error(GError* error, GCancellable* cancellable, const char* fallback) {
  std::string text = g_cancellable_is_cancelled(cancellable) ? kTimedOut
                     : error != nullptr                      ? error->message
                                                             : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// The caller owns the returned table and must unref it. The names have to match those in schema(),
// and the closing nullptr ends the argument list.
GHashTable* attributes(const std::string& service, const std::string& account) {
  return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

// Keeps three outcomes apart: a value, no entry, and an error when the store could not tell.
std::expected<std::optional<std::string>, std::string> lookup(const std::string& service,
                                                              const std::string& account,
                                                              GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (secret_service == nullptr) {
    return std::unexpected(take_error(error, cancellable, "Secret Service nicht erreichbar"));
  }
  GHashTable* attrs = attributes(service, account);
  // Without SECRET_SEARCH_UNLOCK a locked item is listed but its secret is not
  // loaded: that is "cannot tell", not "no entry".
  GList* items =
      secret_service_search_sync(secret_service, schema(), attrs,
                                 SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable,
                                 &error);
  // Both are released before the error check, so the failing and the normal exit need no clean-up
  // of their own for them.
  g_hash_table_unref(attrs);
  g_object_unref(secret_service);
  // Cancellation is tested as well as the error, so a search that was cut short is not mistaken
  // for "no entry". The list may be null here, which g_list_free_full accepts.
  if (error != nullptr || g_cancellable_is_cancelled(cancellable)) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(take_error(error, cancellable, "Suche fehlgeschlagen"));
  }
  // Starts as "no entry", which is what an empty list leaves.
  std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>{};
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    // A locked item is remembered as an error, but the loop goes on, because a later match may be
    // readable. A locked item followed by an unlocked one holding "abc" returns "abc"; a locked
    // item alone returns the error.
    if (secret_item_get_locked(item)) {
      result = std::unexpected(std::string("Schlüsselbund ist gesperrt"));
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Copied by length, so a secret containing zero bytes stays whole, and before the unref,
      // because the bytes belong to `value`.
      result = std::optional<std::string>(std::string(bytes, length));
      secret_value_unref(value);
      break;
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                       const std::string& value, GCancellable* cancellable) {
  GError* error = nullptr;
  GHashTable* attrs = attributes(service, account);
  // Clearing an entry that does not exist sets no error, so removing it twice succeeds both times.
  // The boolean results of both calls are ignored; only the error and the cancellation count.
  if (value.empty()) {
    secret_password_clearv_sync(schema(), attrs, cancellable, &error);
  } else {
    // The label is only what keyring programs display; lookup finds the item by its attributes.
    const std::string label = service + " " + account;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // An item with the same attributes in the default collection is replaced, so repeated writes
    // do not pile up duplicates.
    secret_password_storev_binary_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                       cancellable, &error);
    secret_value_unref(secret);
  }
  g_hash_table_unref(attrs);
  if (error != nullptr || g_cancellable_is_cancelled(cancellable)) {
    return std::unexpected(take_error(error, cancellable, "Speichern fehlgeschlagen"));
  }
  return {};
}

// Has no state besides its settings and keeps no timed-out reads, so late_answer stays the base
// class's nullopt.
class LibsecretStore final : public CredentialStore {
 public:
  LibsecretStore(std::string service, std::chrono::milliseconds read_timeout,
                 std::chrono::milliseconds write_timeout)
      : service_(std::move(service)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    // The lambda captures copies and not `this` or the view, because the thread can outlive both
    // the store and the caller's string. write() does the same.
    return run_bounded<std::optional<std::string>>(
        read_timeout_, [service = service_, account = std::string(account)](GCancellable* c) {
          return lookup(service, account, c);
        });
  }

  std::expected<void, std::string> write(std::string_view account, std::string_view value) override {
    return run_bounded<void>(write_timeout_, [service = service_, account = std::string(account),
                                              value = std::string(value)](GCancellable* c) {
      return store(service, account, value, c);
    });
  }

 private:
  std::string service_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

// An unset variable gives the fallback silently; one that is set but unusable also adds a
// complaint.
std::chrono::milliseconds bound_from(const char* name, std::optional<std::string_view> text,
                                     std::chrono::milliseconds fallback, std::vector<std::string>& complaints) {
  if (!text) return fallback;
  long ms = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, ms);
  // The whole text must be a number: "250ms" stops at the 'm' and is refused, as are "", " 250",
  // "+250" and "0". A number too large for long fails through `ec`.
  if (ec == std::errc{} && stop == end && ms >= 1 && ms <= kMaxKeyringTimeoutMs) {
    return std::chrono::milliseconds(ms);
  }
  // The {:?} format quotes and escapes the value, so control characters in it cannot break up the
  // line.
  complaints.push_back(fmt::format("{}={:?} ignored: expected whole milliseconds from 1 to {}; keeping {}", name,
                                   *text, kMaxKeyringTimeoutMs, fallback.count()));
  return fallback;
}

// Keeps an empty variable apart from an unset one. The view points into the environment, so it
// should be used before anything changes that variable.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

KeyringBounds keyring_bounds_from(std::optional<std::string_view> read, std::optional<std::string_view> write,
                                  std::vector<std::string>& complaints) {
  // Each bound falls back on its own, so a bad read value leaves a good write value in force.
  // Braced initialisers run left to right, which puts the read complaint first.
  return {bound_from(kKeyringReadTimeoutVariable, read, kDefaultKeyringBounds.read, complaints),
          bound_from(kKeyringWriteTimeoutVariable, write, kDefaultKeyringBounds.write, complaints)};
}

std::unique_ptr<CredentialStore> make_libsecret_store(std::string service, std::chrono::milliseconds read_timeout,
                                                      std::chrono::milliseconds write_timeout) {
  return std::make_unique<LibsecretStore>(std::move(service), read_timeout, write_timeout);
}

std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service) {
  std::vector<std::string> complaints;
  const KeyringBounds bounds =
      keyring_bounds_from(variable(kKeyringReadTimeoutVariable), variable(kKeyringWriteTimeoutVariable), complaints);
  // Complaints go to stderr and do not stop the store from being created, since a usable bound is
  // in place either way.
  for (const std::string& line : complaints) std::fprintf(stderr, "quorvel: %s\n", line.c_str());
  return make_libsecret_store(std::move(service), bounds.read, bounds.write);
}

}  // namespace quorvel
