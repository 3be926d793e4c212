#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "platform/credentials.h"

namespace quorvel {

// The Secret Service store with explicit bounds for every call (tests shorten them).
std::unique_ptr<CredentialStore> make_libsecret_store(std::string service,
                                                      std::chrono::milliseconds read_timeout,
                                                      std::chrono::milliseconds write_timeout);

}  // namespace quorvel
