#pragma once
// A Secret Service that never answers: a private D-Bus session in which this process
// owns org.freedesktop.secrets and swallows every call to it, as a keyring that waits
// on an unlock prompt nobody answers. The environment points at that bus while the
// object lives (children inherit it).
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "json_lines_child.h"
#include "platform/process.h"

namespace quorvel::test {

class SilentSecretService {
 public:
  SilentSecretService();
  ~SilentSecretService();
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  // How many calls arrived (and stayed unanswered).
  int calls() const;

 private:
  std::optional<Process> bus_;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace quorvel::test
