#pragma once
// The platform's credential store: entries under one service name, keyed by account.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stop.h"

namespace quorvel {

// nullopt = no entry. An error means the store could not answer (no service, locked,
// refused, timed out) and says nothing about whether an entry exists.
using CredentialRead = std::expected<std::optional<std::string>, std::string>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(std::string_view account) = 0;
  // An empty value removes the entry.
  virtual std::expected<void, std::string> write(std::string_view account, std::string_view value) = 0;
  // After `read` of `account` ran out of time: waits until the query it started
  // answers after all (a person has answered the store's access prompt) or `stop`
  // comes. nullopt when nothing is left to wait for, or on `stop`. Only a store whose
  // reads can wait on a person (the Keychain) keeps a query; the others never do.
  virtual std::optional<CredentialRead> late_answer(std::string_view /*account*/, StopToken /*stop*/) {
    return std::nullopt;
  }
};

// The store of this platform (libsecret on Linux, the Keychain on macOS) for `service`.
std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service);

}  // namespace quorvel
