#pragma once
// The platform's credential store: entries under one service name, keyed by account.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt = no entry. An error means the store could not answer (no service,
  // locked, timed out) and says nothing about whether an entry exists.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view account) = 0;
  // An empty value removes the entry.
  virtual std::expected<void, std::string> write(std::string_view account, std::string_view value) = 0;
};

// The store of this platform (libsecret on Linux, the Keychain on macOS) for `service`.
std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service);

}  // namespace quorvel
