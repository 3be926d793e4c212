// Credential store on Linux: the Secret Service (gnome-keyring, KWallet) via libsecret.
// Every call is bounded: a keyring that shows a password prompt, or a bus that does
// not answer, must never hang the application.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/credentials_libsecret.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Reads happen at start-up, so they are short; a write may wait for the user to
// answer the keyring's unlock prompt.
constexpr std::chrono::milliseconds kReadTimeout = 5s;
constexpr std::chrono::milliseconds kWriteTimeout = 20s;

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

// Cancels a GCancellable after a time-out unless disarmed first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::jthread([this, timeout](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread watcher_;
};

std::string take_error(GError* error, const Deadline& deadline, const char* fallback) {
  std::string text = deadline.expired() ? "Zeitüberschreitung beim Schlüsselbund"
                     : error != nullptr ? error->message
                                        : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

GHashTable* attributes(const std::string& service, std::string_view account) {
  std::string acc(account);
  return secret_attributes_build(schema(), "service", service.c_str(), "account", acc.c_str(),
                                 nullptr);
}

class LibsecretStore final : public CredentialStore {
 public:
  LibsecretStore(std::string service, std::chrono::milliseconds read_timeout,
                 std::chrono::milliseconds write_timeout)
      : service_(std::move(service)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    Deadline deadline(read_timeout_);
    GError* error = nullptr;
    SecretService* secret_service =
        secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
    if (secret_service == nullptr) {
      return std::unexpected(take_error(error, deadline, "Secret Service nicht erreichbar"));
    }
    GHashTable* attrs = attributes(service_, account);
    // Without SECRET_SEARCH_UNLOCK a locked item is listed but its secret is not
    // loaded: that is "cannot tell", not "no entry".
    GList* items = secret_service_search_sync(secret_service, schema(), attrs,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              deadline.get(), &error);
    g_hash_table_unref(attrs);
    g_object_unref(secret_service);
    if (error != nullptr || (items == nullptr && deadline.expired())) {
      return std::unexpected(take_error(error, deadline, "Suche fehlgeschlagen"));
    }
    std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>{};
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) {
        result = std::unexpected(std::string("Schlüsselbund ist gesperrt"));
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        result = std::optional<std::string>(std::string(bytes, length));
        secret_value_unref(value);
        break;
      }
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::expected<void, std::string> write(std::string_view account, std::string_view value) override {
    Deadline deadline(write_timeout_);
    GError* error = nullptr;
    GHashTable* attrs = attributes(service_, account);
    if (value.empty()) {
      secret_password_clearv_sync(schema(), attrs, deadline.get(), &error);
    } else {
      std::string label = service_ + " " + std::string(account);
      SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                             "text/plain");
      secret_password_storev_binary_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         secret, deadline.get(), &error);
      secret_value_unref(secret);
    }
    g_hash_table_unref(attrs);
    if (error != nullptr || deadline.expired()) {
      return std::unexpected(take_error(error, deadline, "Speichern fehlgeschlagen"));
    }
    return {};
  }

 private:
  std::string service_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_libsecret_store(std::string service,
                                                      std::chrono::milliseconds read_timeout,
                                                      std::chrono::milliseconds write_timeout) {
  return std::make_unique<LibsecretStore>(std::move(service), read_timeout, write_timeout);
}

std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service) {
  return make_libsecret_store(std::move(service), kReadTimeout, kWriteTimeout);
}

}  // namespace quorvel
