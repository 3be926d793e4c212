#pragma once
// The platform's credential store: entries under one service name, keyed by account.
#include <chrono>
#include <expected>
#include <functional>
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
  // A write whose caller got a time-out may still end later, in order after the
  // account's earlier writes (the Keychain's, once its prompt is answered); it is
  // reported here, with `superseded` when a newer write replaced it before it ran, and
  // `asked`: when the write was asked for (which save it was).
  // Stores whose writes end at their bound never call it.
  using LateWrite = std::function<void(const std::string& account, const std::expected<void, std::string>& result,
                                       bool superseded, std::chrono::system_clock::time_point asked)>;
  virtual void on_late_write(LateWrite /*report*/) {}
};

// The store of this platform (libsecret on Linux, the Keychain on macOS) for `service`.
std::unique_ptr<CredentialStore> make_platform_credential_store(std::string service);

}  // namespace quorvel
