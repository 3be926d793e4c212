#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials.h"

namespace quorvel {

// How long a call to the Secret Service may take before the caller stops waiting.
struct KeyringBounds {
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
  bool operator==(const KeyringBounds&) const = default;
};

// Reads happen at start-up, so they are short; a write may wait for the user to answer
// the keyring's unlock prompt.
inline constexpr KeyringBounds kDefaultKeyringBounds{std::chrono::seconds(5), std::chrono::seconds(20)};

// Tests that wait out a keyring that never answers shorten the bounds through these two
// variables (whole milliseconds), read once when the store is made.
inline constexpr const char* kKeyringReadTimeoutVariable = "QUORVEL_KEYRING_READ_TIMEOUT_MS";
inline constexpr const char* kKeyringWriteTimeoutVariable = "QUORVEL_KEYRING_WRITE_TIMEOUT_MS";
inline constexpr long kMaxKeyringTimeoutMs = 600'000;

// The bounds from the two variables' values (nullopt: not set). A value that is not a
// whole number of milliseconds from 1 to kMaxKeyringTimeoutMs keeps its default and
// adds a line saying so to `complaints`.
KeyringBounds keyring_bounds_from(std::optional<std::string_view> read, std::optional<std::string_view> write,
                                  std::vector<std::string>& complaints);

// The Secret Service store with explicit bounds for every call.
std::unique_ptr<CredentialStore> make_libsecret_store(std::string service,
                                                      std::chrono::milliseconds read_timeout,
                                                      std::chrono::milliseconds write_timeout);

}  // namespace quorvel
