#pragma once
// A Secret Service that never answers: a private D-Bus session in which this process
// owns org.freedesktop.secrets and swallows every call to it, as a keyring that waits
// on an unlock prompt nobody answers. The environment points at that bus while the
// object lives (children inherit it), and gives the applications started meanwhile
// short keyring bounds: every call to this service waits its bound out in full, and
// the application's own (5 s to read, 20 s to write) would make each test pay that.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "json_lines_child.h"
#include "platform/credentials_libsecret.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel::test {

class SilentSecretService {
 public:
  // What a test needs of the bounds: long enough for what it does while a call waits
  // (a quit during the set-up's read, a look at the page during a save's write).
  static constexpr KeyringBounds kDefaultBounds{std::chrono::seconds(3), std::chrono::seconds(4)};

  explicit SilentSecretService(KeyringBounds bounds = kDefaultBounds);
  ~SilentSecretService();
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  // How many calls arrived (and stayed unanswered).
  int calls() const;

 private:
  TempDir dir_;
  std::optional<Process> bus_;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace quorvel::test
